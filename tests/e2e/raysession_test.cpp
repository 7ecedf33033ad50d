// End to end under a real session manager, RaySession's ray-daemon driven by
// ray_control, in network, IPC and mount namespaces of the test's own with
// loopback alone: the program added to a new session joins the private
// server under the session's name, wired, its tone bit exact and its MIDI
// reported; the session saved; a second instance under a name of its own;
// both ended by the session's close and brought back by its opening, under
// the same names.
#include "fixture.h"
#include "netjack.h" // make_private_namespaces, not_run

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
const char *const LEG = "the RaySession leg";

std::string work_dir; // the sessions, the daemon's home, the program's reports

unsigned free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &size);
    close(s);
    return ntohs(a.sin_port);
}

// The program's report files, one per process the session started, by pid.
Lines report_files() {
    Lines found;
    if (DIR *d = opendir((work_dir + "/out").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') found.push_back(e->d_name);
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RaySession : public ProgramTest {
  protected:
    unsigned port = 0;
    std::vector<std::string> env; // the daemon's and ray_control's

    void TearDown() override {
        if (prog.pid > 0 && !prog.ended) control({"quit"});
        ProgramTest::TearDown();
    }

    // The daemon, its clients finding the program as "tunorak" on the PATH:
    // a script that starts it with its reports written to a file of its own.
    void start_daemon() {
        port = free_udp_port();
        std::string bin = work_dir + "/bin", home = work_dir + "/home";
        for (const std::string &d : {bin, home, work_dir + "/out", work_dir + "/sessions"})
            mkdir(d.c_str(), 0755);
        std::ofstream(bin + "/tunorak")
            << "#!/bin/sh\nexec " << program() << " \"$@\" >\"" << work_dir << "/out/$$\"\n";
        chmod((bin + "/tunorak").c_str(), 0755);
        env = {"HOME=" + home, "USER=" + std::string(getenv("USER") ? getenv("USER") : "root"),
               "RAY_CONTROL_PORT=" + std::to_string(port),
               "PATH=" + bin + ":" + std::string(getenv("PATH"))};
        prog = spawn({"ray-daemon", "--session-root", work_dir + "/sessions", "--osc-port",
                      std::to_string(port)},
                     env);
        // Ready once it has said where its sessions are (on standard error).
        ASSERT_TRUE(read_until(
            prog, [&] { return prog.err.find("ROOT:") != std::string::npos; }, 30s))
            << prog.out << prog.err;
    }

    Child control(const Lines &args) {
        Lines argv = {"ray_control"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c = spawn(argv, env);
        if (!wait_exit(c, 60s)) stop(c, SIGKILL);
        keep_reading(prog, 0ms);
        return c;
    }

    // Waits until `count` wirings in all have come to their end.
    bool wired(int count) {
        auto gone = [&] { return wiring_clients_gone.load() >= count; };
        return read_until(prog, gone, 30s);
    }
};

// The whole life of the program in a session, in order.
TEST_F(RaySession, AddedSavedSecondInstanceClosedAndOpenedAgain) {
    start_graph({}, 3);

    // By hand, for the start-up figure beside the session's.
    auto t0 = std::chrono::steady_clock::now();
    Child by_hand = spawn({program(), "byhand"});
    ASSERT_TRUE(wired(1)) << by_hand.err;
    auto by_hand_time = std::chrono::steady_clock::now() - t0;
    stop(by_hand);

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    Child made = control({"new_session", "song"});
    ASSERT_TRUE(exited_with(made, 0)) << made.out;

    t0 = std::chrono::steady_clock::now();
    Child added = control({"add_executable", "tunorak"});
    ASSERT_TRUE(exited_with(added, 0)) << added.out;
    ASSERT_TRUE(wired(2)) << "not wired under the session; " << prog.out << prog.err;
    auto session_time = std::chrono::steady_clock::now() - t0;
    std::string id = lines(added.out).at(0);
    using ms = std::chrono::duration<double, std::milli>;
    RecordProperty("start_by_hand_ms", static_cast<int>(ms(by_hand_time).count()));
    RecordProperty("start_in_session_ms", static_cast<int>(ms(session_time).count()));
    printf(
        "start-up to wired: by hand %.0f ms, added to a RaySession session %.0f ms (%.1f times)\n",
        ms(by_hand_time).count(), ms(session_time).count(),
        ms(session_time).count() / ms(by_hand_time).count());

    // Under the session's name, wired, heard bit exact, its MIDI reported.
    client_name = id;
    EXPECT_EQ(connections(id + ":output"), (Lines{"system:playback_1", "system:playback_2"}));
    Lines files = report_files();
    ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
    ASSERT_EQ(link_ports(watcher, "midisrc:out", id + ":in"), 0);
    ASSERT_EQ(record_from(watcher, rec, id + ":output"), 0);
    auto heard = [&] { return sound_heard(rec); };
    ASSERT_TRUE(read_until(prog, heard, 20s)) << recorder_state(rec);
    settled_at = rec->recorded.load();
    ASSERT_TRUE(wait_recorded(rec, settled_at + 48000 / 2));
    ToneCheck t = follow({expected_table(48000, 262)});
    EXPECT_TRUE(t.ok) << t.failure;
    std::string first_out = work_dir + "/out/" + files[0];
    send_midi(midi, {0x90, 60, 100});
    EXPECT_TRUE(retry_until(
        [&] { return file_text(first_out).find("Note on\n60\n100\n") != std::string::npos; }, 20s))
        << file_text(first_out);

    Child saved = control({"save"});
    EXPECT_TRUE(exited_with(saved, 0)) << saved.out;

    Child second = control({"add_executable", "tunorak"});
    ASSERT_TRUE(exited_with(second, 0)) << second.out;
    ASSERT_TRUE(wired(3)) << prog.out << prog.err;
    std::string id2 = lines(second.out).at(0);
    EXPECT_NE(id2, id);
    printf("the session's clients: %s, %s\n", id.c_str(), id2.c_str());
    EXPECT_EQ(connections(id2 + ":output"), (Lines{"system:playback_1", "system:playback_2"}));
    EXPECT_TRUE(port_exists(id + ":output"));

    Lines running = report_files();
    Child closed = control({"close"});
    EXPECT_TRUE(exited_with(closed, 0)) << closed.out;
    for (const std::string &pid : running) {
        EXPECT_TRUE(retry_until([&] { return access(("/proc/" + pid).c_str(), F_OK) != 0; }, 20s))
            << "instance " << pid << " still runs";
    }
    for (const std::string &name : {id, id2})
        for (const char *p : {":output", ":in"})
            EXPECT_TRUE(retry_until([&] { return !port_exists(name + p); }, 10s)) << name << p;

    Child opened = control({"open_session", "song"});
    EXPECT_TRUE(exited_with(opened, 0)) << opened.out;
    EXPECT_TRUE(wired(5)) << prog.out << prog.err;
    for (const std::string &name : {id, id2})
        EXPECT_EQ(connections(name + ":output"), (Lines{"system:playback_1", "system:playback_2"}))
            << name;
    Child quit = control({"quit"});
    EXPECT_TRUE(exited_with(quit, 0)) << quit.out;
    // The daemon itself now and then stays on a while after its clients
    // have gone: that is not the program's to answer for.
    if (!wait_exit(prog, 10s)) stop(prog);
    for (const std::string &name : {id, id2})
        EXPECT_TRUE(retry_until([&] { return !port_exists(name + ":output"); }, 10s)) << name;
}

// Debian 12 has no RaySession package: there the leg is not run, whatever
// the CI says, since no session manager can be installed.
bool release_lacks_raysession() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line))
        if (line == "VERSION_CODENAME=bookworm") return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listed wherever the leg cannot run: scripts/docs reads the list.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (access("/usr/bin/ray-daemon", X_OK) != 0) {
        if (release_lacks_raysession()) {
            std::string line = std::string(LEG) +
                               ": not run: Debian 12 has no RaySession package (raysession comes "
                               "with Debian 13)";
            fprintf(stderr, "%s\n", line.c_str());
            if (const char *file = getenv("TUNORAK_NOT_RUN"); file && *file)
                std::ofstream(file, std::ios::app) << line << "\n";
            return 77;
        }
        return not_run(LEG, "ray-daemon is not installed (Debian's raysession package)");
    }
    // Namespaces are made while this process has one thread.
    if (std::string why = make_private_namespaces(); !why.empty()) return not_run(LEG, why);
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/tunorak-ray-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    work_dir = dir;
    start_display();
    int status = RUN_ALL_TESTS();
    stop_display();
    std::string rm = "rm -rf " + work_dir;
    if (system(rm.c_str()) != 0) status = status ? status : 1;
    return status;
}
