// Under a session manager: the announce, the open's client id as the name in
// the server, the open answered once wired (and refused when the wiring
// fails), save answered with nothing written, SIGTERM; and without NSM_URL
// no socket at all.
#include "session_fixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

// The announce as the protocol has it; the session's client id beats the
// command line's name; the open answered only once joined and wired; the
// tone and MIDI as ever; save answered and nothing written; the socket on
// loopback alone; SIGTERM the usual ending by signal.
TEST_F(SessionTest, JoinsUnderTheClientIdOnceWiredAndSaves) {
    start_graph();
    ASSERT_NO_FATAL_FAILURE(start_in_session({NAME}));
    EXPECT_EQ(announce.path, "/nsm/server/announce");
    EXPECT_EQ(announce.types, "sssiii");
    EXPECT_EQ(announce.args, (Lines{"tunorak", "", program(), "1", "1", std::to_string(prog.pid)}));
    EXPECT_EQ(udp_sockets(), Lines{"/proc/net/udp 0100007F:" +
                                   [&] {
                                       char hex[8];
                                       snprintf(hex, sizeof hex, "%04X",
                                                ntohs(manager.client.sin_port));
                                       return std::string(hex);
                                   }()})
        << "the socket listens elsewhere than on loopback";

    open_as("tunorak.nQWER");
    ASSERT_NO_FATAL_FAILURE(expect_joined("tunorak.nQWER"));
    EXPECT_FALSE(port_exists(std::string(NAME) + ":output"));
    send_midi(midi, {0x90, 61, 99});
    ASSERT_TRUE(wait_for_lines({"Note on", "61", "99"})) << prog.out;
    ASSERT_TRUE(wait_recorded(rec, settled_at + 48000 / 2));
    ToneCheck t = follow({expected_table(48000, 262)});
    EXPECT_TRUE(t.ok) << t.failure;

    // Loaded: no answer; then each save answered, nothing made.
    manager.send("/nsm/client/session_is_loaded");
    for (int i = 0; i < 2; ++i) {
        manager.send("/nsm/client/save");
        ASSERT_NO_FATAL_FAILURE(expect_message(
            "/reply", {"/nsm/client/save", "tunorak keeps nothing: nothing to save"}));
    }
    struct stat st;
    EXPECT_NE(stat(instance_path().c_str(), &st), 0)
        << "something was written to the instance's path";

    kill(prog.pid, SIGTERM);
    ASSERT_TRUE(wait_exit(prog));
    EXPECT_TRUE(ended_by_signal(prog, SIGTERM));
    EXPECT_FALSE(port_exists("tunorak.nQWER:output"));
    EXPECT_EQ(without_leaving_noise(prog.err), "");
}

// No playback ports: the wiring fails, and the open is answered with an
// error that carries its reason, never with a reply first; the program ends
// with status 1.
TEST_F(SessionTest, FailedWiringRefusesTheOpen) {
    if (!server().sets_playback_ports)
        GTEST_SKIP() << server().title << "'s sink here always has two playback ports";
    ServerOptions options;
    options.playback = 0;
    start_graph(options, 1, false);
    ASSERT_NO_FATAL_FAILURE(start_in_session());
    open_as("tunorak.nNOPB");
    ASSERT_NO_FATAL_FAILURE(expect_message(
        "/error", {"/nsm/client/open", "-1",
                   "tunorak could not join the JACK server as tunorak.nNOPB: Cannot find any "
                   "physical playback ports"}));
    ASSERT_TRUE(wait_exit(prog));
    EXPECT_TRUE(exited_with(prog, 1));
}

// Without NSM_URL: no socket of the program's own, nothing on standard
// error.
TEST_F(SessionTest, NoSocketWithoutNsmUrl) {
    start_graph();
    ASSERT_NO_FATAL_FAILURE(start_program());
    EXPECT_EQ(udp_sockets(), Lines{});
    EXPECT_EQ(other_than_unix_sockets(), 0u);
    stop(prog);
    EXPECT_EQ(without_leaving_noise(prog.err), "");
}

} // namespace
