// End to end: the server killed while the program is busy with a message
// (in the period that takes it, or with it still in the source's buffer),
// right before the teardown's close, or stopped or killed while it runs.
#include "fault_injection.h"
#include "fixture.h"
#include "startup_calls.h"

#include <algorithm>
#include <signal.h>

namespace {

using Lines = std::vector<std::string>;
using ServerKilled = ProgramTest;

// The source kills the server in the period that carries a Note On, right
// after writing it. A server library may go on calling the program back
// with that cycle's frame time and buffers (JACK1's does, thousands of times
// over): the Note On is reported once at most, and the program ends by its
// own exit with status 1, with no call into the library once it knows.
TEST_F(ServerKilled, NoteOnLeftInTheSourceBufferIsReportedOnce) {
    start_graph({}, 1);
    std::string log = fresh_fault_log();
    start_program({NAME}, server_watch_env(log));
    connect_probes();
    midi->kill_after_sending.store(server_pid());
    send_midi(midi, {0x90, 64, 90});
    bool ended = wait_exit(prog);
    kill_server(SIGKILL); // dead already: reaped
    ASSERT_TRUE(ended) << "still running after the server was killed";
    ASSERT_TRUE(exited_with(prog, 1));
    Lines out = out_lines();
    long reports = std::count(out.begin(), out.end(), "Note on");
    RecordProperty("reports", static_cast<int>(reports));
    EXPECT_LE(reports, 1) << "the same Note On reported again after the server was killed";
    if (reports == 1) {
        EXPECT_EQ(out, (Lines{"Note on", "64", "90"}));
    }
    expect_no_call_after_the_end(log);
}

// The server killed from within the period that takes a Note On, and that
// period held until the program's shutdown notification has run: the
// ending, begun meanwhile, still writes the report the period hands over.
TEST_F(ServerKilled, ReportOfThePeriodInProgressIsWritten) {
    start_graph({}, 1);
    std::string log = fresh_fault_log();
    start_program({NAME}, kill_env("note_on", 64 | 90 << 7, SIGKILL, log));
    connect_probes();
    send_midi(midi, {0x90, 64, 90});
    bool ended = wait_exit(prog, 10s);
    kill_server(SIGKILL); // dead already: reaped
    ASSERT_TRUE(fault_logged(log, "server gone")) << "the Note On never reached the program";
    ASSERT_TRUE(ended) << "still running after the server was killed";
    ASSERT_TRUE(exited_with(prog, 1));
    EXPECT_EQ(out_lines(), (Lines{"Note on", "64", "90"}));
}

// The program ended by SIGABRT while inside the real close the server was
// killed at, where the server's library may do so (the injector let the
// call go on once the shutdown notification had run, and the close never
// returned), with the C library's word that the heap was found corrupt:
// the library's end, not the program's. `at_the_close`: the server was
// killed at that close, not elsewhere.
bool aborted_within_the_held_close(const Child &prog, const std::string &log, bool at_the_close) {
    if (!at_the_close || !server().may_abort_closing_after_a_killed_server ||
        !ended_by_signal(prog, SIGABRT))
        return false;
    Lines err = lines(prog.err);
    if (std::none_of(err.begin(), err.end(), [](const std::string &l) {
            return l.rfind("double free or corruption", 0) == 0 || l.rfind("free(): ", 0) == 0;
        }))
        return false;
    Lines after = from_line(fault_lines(log), "held until the shutdown notification");
    return !after.empty() && std::none_of(after.begin(), after.end(), [](const std::string &l) {
        return l.rfind("client close", 0) == 0;
    });
}

// The window closed, and the server killed as the main loop ends or right
// before the teardown's close of the main client (held until the shutdown
// notification has run): the program still ends by its own exit, with
// status 1, and makes no call into the library once it has heard.
TEST_F(ServerKilled, WhileTheWindowCloses) {
    const struct {
        const char *call;
        int nth;
    } points[] = {
        {"gtk_main_return", 1},
        {"jack_client_close", teardown_close_nth()}, // after the wiring client's
    };
    for (const auto &point : points) {
        SCOPED_TRACE(std::string(point.call) + " #" + std::to_string(point.nth));
        start_graph({}, 1, false);
        std::string log = fresh_fault_log();
        std::vector<std::string> env = kill_env(point.call, point.nth, SIGKILL, log);
        env.push_back("TUNORAK_TEST_LOG_CLIENTS=1");
        start_program({NAME}, env);
        unsigned long w = find_window("Glimmerbox");
        ASSERT_NE(w, 0u);
        close_window(w);
        bool ended = wait_exit(prog, 10s);
        ASSERT_TRUE(fault_logged(log, "server gone")) << "the server was not killed there";
        ASSERT_TRUE(ended) << "still running after the server was killed";
        if (aborted_within_the_held_close(prog, log,
                                          std::string(point.call) == "jack_client_close")) {
            expect_no_call_after_the_end(log);
            GTEST_SKIP() << server().title
                         << "'s library aborted the program from within the close the server was "
                            "killed at, after the shutdown notification had run; its standard "
                            "error:\n"
                         << prog.err;
        }
        ASSERT_TRUE(exited_with(prog, 1));
        expect_no_call_after_the_end(log);
        TearDown();
    }
}

class ServerEnd : public ProgramTest, public ::testing::WithParamInterface<int> {};

// The server stopped or killed while the program runs: status 1, the lines
// written, and no call into the library once the program knows.
TEST_P(ServerEnd, ServerGoneEndsWithStatusOneAndTheLinesWritten) {
    start_graph({}, 1);
    std::string log = fresh_fault_log();
    start_program({NAME}, server_watch_env(log));
    connect_probes();
    const size_t from = rec->recorded.load();
    wait_sent(midi, send_midi(midi, {0x90, 64, 90}));
    kill_server(GetParam());
    ASSERT_TRUE(wait_exit(prog)) << "still running after the server ended";
    ASSERT_TRUE(exited_with(prog, 1));
    expect_no_call_after_the_end(log);
    // The Note On's cycle may have been lost, and the Note On with it.
    Lines out = out_lines();
    if (out.empty() && lost_cycles(rec, from) > 0) {
        RecordProperty("note_lost_with_a_cycle", 1);
        return;
    }
    EXPECT_EQ(out, (std::vector<std::string>{"Note on", "64", "90"}));
}
INSTANTIATE_TEST_SUITE_P(ServerSignals, ServerEnd, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == SIGKILL ? std::string("killed")
                                                          : std::string("stopped");
                         });

} // namespace
