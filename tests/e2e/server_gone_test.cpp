// End to end: the server killed right before each libjack call of the
// program's start-up, and right before its main loop, by either signal.
#include "fault_injection.h"
#include "fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <tuple>

namespace {

// How far start-up had come when the server went.
enum Stage {
    NOT_JOINED,   // no client yet: "jack server not running?" and why come last
    JOINED,       // a client, and maybe the rate line
    RATE_WRITTEN, // the "engine sample rate:" line written before the kill
    PICKED,       // the picked MIDI source's name written too
};

struct KillPoint {
    const char *call;
    int nth;
    Stage stage;
    // A message of the program's own that the failing call brings, or null
    // where what fails first is the library's to say.
    const char *message;
};

// In the order the program makes them: the main client and its callbacks
// (the shutdown callback first), the ports, activation, the playback
// connections, the wiring client and the MIDI connection, the main loop.
const KillPoint POINTS[] = {
    {"jack_client_open", 1, NOT_JOINED, "jack server not running?\n"},
    {"jack_on_shutdown", 1, JOINED, nullptr},
    {"jack_set_process_callback", 1, JOINED, nullptr},
    {"jack_set_sample_rate_callback", 1, JOINED, nullptr},
    {"jack_get_sample_rate", 1, JOINED, nullptr},
    {"jack_port_register", 1, RATE_WRITTEN, "cannot register port \"output\"\n"},
    {"jack_port_register", 2, RATE_WRITTEN, "cannot register port \"in\"\n"},
    {"jack_activate", 1, RATE_WRITTEN, "cannot activate client"},
    {"jack_get_ports", 1, RATE_WRITTEN, nullptr},
    {"jack_connect", 1, RATE_WRITTEN, nullptr},
    {"jack_connect", 2, RATE_WRITTEN, nullptr},
    {"jack_free", 1, RATE_WRITTEN, nullptr},
    {"jack_client_open", 2, RATE_WRITTEN, "jack server not running?\n"},
    {"jack_get_ports", 2, RATE_WRITTEN, nullptr},
    {"jack_connect", 3, PICKED, nullptr},
    {"jack_free", 2, PICKED, nullptr},
    {"jack_client_close", 1, PICKED, nullptr},
    {"gtk_main", 1, PICKED, nullptr},
};

void PrintTo(const KillPoint &point, std::ostream *os) { *os << point.call << " #" << point.nth; }

using Case = std::tuple<KillPoint, int>;

class ServerGone : public ProgramTest, public ::testing::WithParamInterface<Case> {
  protected:
    std::vector<Child> feeders;

    void TearDown() override {
        for (Child &f : feeders)
            stop(f, SIGKILL);
        ProgramTest::TearDown();
    }

    // A server with four output ports or more ahead of the program's own, so
    // that the MIDI connection is tried: jackd's capture ports, or under
    // PipeWire, which shows none, two clients of two outputs each.
    void start_four_outputs() {
        ServerOptions options;
        options.capture = 4;
        start_server(options);
        if (!under_pipewire()) return;
        for (const char *name : {"feed_a", "feed_b"})
            feeders.push_back(spawn({"jack_simple_client", name}, {}, false));
        // Waited for with PipeWire's own tool: a client of the test's own,
        // opened and closed here while the graph changes, now and then
        // crashed in PipeWire's libjack.
        bool listed = false;
        for (int i = 0; i < 250 && !listed; ++i) {
            Child c = spawn({"pw-link", "--output"});
            wait_exit(c, 5s);
            listed = c.out.find("feed_a:output2\n") != std::string::npos &&
                     c.out.find("feed_b:output2\n") != std::string::npos;
            if (!listed) usleep(20000);
        }
        EXPECT_TRUE(listed) << "the feeders' ports never came";
    }
};

// The program ends by its own exit with status 1, within a bound only a
// hang exceeds, with its lines written out; once it has heard that the
// server is gone it makes no call into the library (the injector holds the
// call it killed at until then, and writes down every call after).
TEST_P(ServerGone, KillAt) {
    const KillPoint &point = std::get<0>(GetParam());
    int sig = std::get<1>(GetParam());
    std::string log;
    bool ended = false;
    // Now and then a jackd started right after one was killed turns the
    // first client away ("Cannot open ... client") though it answered the
    // test's probe: that is a start-up that never reached the kill, and it
    // is tried again on a fresh server.
    for (int attempt = 0; attempt < 3; ++attempt) {
        start_four_outputs();
        log = fresh_fault_log();
        prog = spawn({program(), NAME}, kill_env(point.call, point.nth, sig, log));
        wait_logged(prog, log,
                    "killed " + std::string(point.call) + ":" + std::to_string(point.nth) +
                        " with signal " + std::to_string(sig));
        ended = wait_exit(prog, 10s);
        bool turned_away = ended && !fault_logged(log, "server gone") &&
                           prog.err.find("jack server not running?") != std::string::npos;
        if (!turned_away) break;
        RecordProperty("turned_away", attempt + 1);
        for (Child &f : feeders)
            stop(f, SIGKILL);
        feeders.clear();
        stop_server();
    }
    ASSERT_TRUE(fault_logged(log, "server gone"))
        << "the server was not killed there: the program made no such call\n"
        << prog.err;
    ASSERT_TRUE(ended) << "still running 10 s after the server was killed\n" << prog.err;
    ASSERT_TRUE(WIFEXITED(prog.status)) << "ended by signal " << WTERMSIG(prog.status) << "\n"
                                        << prog.err;
    EXPECT_EQ(exit_code(prog), 1) << prog.err;

    std::vector<std::string> out = lines(prog.out), err = lines(prog.err);
    if (point.stage == NOT_JOINED) {
        // The line before the last: the last says why.
        EXPECT_EQ(err.size() < 2 ? "" : err[err.size() - 2], "jack server not running?")
            << prog.err;
    }
    if (point.stage >= RATE_WRITTEN) {
        EXPECT_NE(prog.out.find("engine sample rate: 48000\n"), std::string::npos) << prog.out;
    }
    if (point.stage >= PICKED) {
        const std::string picked = under_pipewire() ? "feed_" : "system:capture_4";
        bool found = false;
        for (const std::string &l : out)
            found = found || l.rfind(picked, 0) == 0;
        EXPECT_TRUE(found) << "the picked port's line is missing:\n" << prog.out;
    }
    std::vector<std::string> faults = fault_lines(log);
    for (const std::string &line : faults)
        EXPECT_NE(line.rfind("after the end: ", 0), 0u)
            << line << "\nthe injector's log: " << testing::PrintToString(faults);
    if (point.message) {
        size_t at = prog.err.find(point.message);
        ASSERT_NE(at, std::string::npos) << prog.err;
        // "cannot activate client" has no line break of its own.
        if (std::string(point.message).back() != '\n') {
            EXPECT_NE(prog.err.substr(at + strlen(point.message), 1), "\n") << prog.err;
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    const KillPoint &point = std::get<0>(info.param);
    return std::string(point.call) + "_" + std::to_string(point.nth) +
           (std::get<1>(info.param) == SIGKILL ? "_SIGKILL" : "_SIGTERM");
}

INSTANTIATE_TEST_SUITE_P(EveryStartupCall, ServerGone,
                         ::testing::Combine(::testing::ValuesIn(POINTS),
                                            ::testing::Values(SIGKILL, SIGTERM)),
                         case_name);

} // namespace
