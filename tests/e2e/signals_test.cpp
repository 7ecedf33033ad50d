// End to end: signals to the program - from the terminal while MIDI flows,
// ignored by whoever started it, or during start-up.
#include "fault_injection.h"
#include "fixture.h"
#include "startup_calls.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
using Signals = ProgramTest;

class SignalEnd : public ProgramTest, public ::testing::WithParamInterface<int> {};

// A signal from the terminal while Note Ons flow and standard output has
// fallen behind: every Note On that reached the program is written,
// the client leaves the server cleanly (nothing in the server's log about
// it), and the program ends by that same signal.
TEST_P(SignalEnd, WritesEveryReportLeavesCleanlyAndEndsByTheSignal) {
    const int sig = GetParam();
    start_graph({}, 2);
    NotesFile notes;
    std::string log = fresh_fault_log();
    std::vector<std::string> env = leave_watch_env(log);
    env.push_back(notes.env());
    start_program({NAME}, env);
    connect_probes();
    // Not read while some 90 kB of reports go out, more than a pipe holds:
    // the program's output falls behind, so that a backlog is waiting when
    // the signal comes.
    midi->flood_per_period.store(16 * jack_get_buffer_size(watcher) / 256); // 3,000 a second
    for (int i = 0; i < 1000 && midi->flood_sent.load() < 6000; ++i)
        std::this_thread::sleep_for(5ms);
    std::streamoff log_from = server_log_size();
    kill(prog.pid, sig);
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running after the signal";
    midi->flood_per_period.store(0);
    ASSERT_TRUE(ended_by_signal(prog, sig));
    EXPECT_GE(midi->flood_sent.load(), 6000u);
    expect_each_note_in_reach_reported_once(prog.out, notes);
    expect_a_clean_leave(log_from, log);
}

INSTANTIATE_TEST_SUITE_P(ProgramSignals, SignalEnd, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGINT    ? "interrupt"
                                                : info.param == SIGTERM ? "terminate"
                                                                        : "hang_up");
                         });

// Started under nohup, the program leaves SIGHUP ignored, as whoever started
// it asked: a hang-up and then a SIGTERM end it by SIGTERM (had it caught the
// hang-up, the first signal would be the one it obeyed).
TEST_F(Signals, IgnoredAtStartStaysIgnored) {
    start_graph({}, 1, false);
    prog = spawn({"nohup", program(), NAME});
    ASSERT_TRUE(wait_for_output(prog, "engine sample rate:")) << prog.err;
    ASSERT_TRUE(wait_wired()) << prog.err;
    kill(prog.pid, SIGHUP);
    kill(prog.pid, SIGTERM);
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running after SIGTERM";
    ASSERT_TRUE(ended_by_signal(prog, SIGTERM));
}

// A signal during start-up, right before the toolkit's start or one of its
// calls into the library (the injector raises it), so also before the
// program has made its queues: the program ends by it at its next step, with
// no call into the library after it but those that close its clients and
// release their port lists.
struct SignalPoint {
    StartupCall at; // a row of the table of start-up calls
    int sig;
};
void PrintTo(const SignalPoint &p, std::ostream *os) { PrintTo(p.at, os); }

class SignalAtStartUp : public ProgramTest, public ::testing::WithParamInterface<SignalPoint> {};

TEST_P(SignalAtStartUp, EndsByItAtTheNextStep) {
    const StartupCall &point = GetParam().at;
    const int sig = GetParam().sig;
    start_graph({}, 1, false);
    std::streamoff log_from = server_log_size();
    std::string log = fresh_fault_log();
    std::vector<std::string> env = leave_watch_env(log);
    env.push_back("TUNORAK_TEST_RAISE_AT=" + std::string(point.call) + ":" +
                  std::to_string(point.nth) + ":" + std::to_string(sig));
    prog = spawn({program(), NAME}, env);
    const std::string raised =
        "signal " + std::to_string(sig) + " before " + point.call + ":" + std::to_string(point.nth);
    wait_logged(prog, log, raised);
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running after the signal";
    ASSERT_TRUE(fault_logged(log, raised))
        << "the program made no such call; " << exited_with(prog, 0).message()
        << "\nthe injector's log: " << ::testing::PrintToString(fault_lines(log));
    ASSERT_TRUE(ended_by_signal(prog, sig));
    for (const std::string &line : fault_lines(log))
        if (line.rfind("after the signal: ", 0) == 0) {
            EXPECT_TRUE(line == "after the signal: jack_client_close" ||
                        line == "after the signal: jack_free")
                << line;
        }
    expect_a_clean_leave(log_from, log);
}

// A signal at every stage of start-up: before the toolkit has started, at
// the main client, its ports and its activation, the playback connections,
// the wiring client, its close, the main loop.
constexpr SignalPoint SIGNAL_POINTS[] = {
    {startup_row("gtk_init", 1), SIGTERM},           {startup_row("jack_client_open", 1), SIGINT},
    {startup_row("jack_port_register", 1), SIGTERM}, {startup_row("jack_activate", 1), SIGHUP},
    {startup_row("jack_connect", 1), SIGINT},        {startup_row("jack_client_open", 2), SIGTERM},
    {startup_row("jack_client_close", 1), SIGHUP},   {startup_row("gtk_main", 1), SIGINT},
};

constexpr bool all_in_the_table() {
    for (const SignalPoint &p : SIGNAL_POINTS)
        if (!p.at.call) return false;
    return true;
}
static_assert(all_in_the_table(),
              "a signal point that is not a row of the table of start-up calls");

INSTANTIATE_TEST_SUITE_P(ProgramSignals, SignalAtStartUp, ::testing::ValuesIn(SIGNAL_POINTS),
                         [](const ::testing::TestParamInfo<SignalPoint> &info) {
                             return row_name(info.param.at);
                         });

} // namespace
