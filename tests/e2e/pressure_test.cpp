// End to end under pressure from outside: signals while MIDI flows, a
// standard output nobody reads, the display lost, the window destroyed by
// another client.
#include "fault_injection.h"
#include "fixture.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <thread>

namespace {

using Lines = std::vector<std::string>;
using Ending = ProgramTest;

// What jackd wrote to its log from `from` on.
std::string server_log_since(std::streamoff from) {
    std::ifstream log(server_log_path());
    log.seekg(from);
    return std::string(std::istreambuf_iterator<char>(log), {});
}

std::streamoff server_log_size() {
    std::ifstream log(server_log_path(), std::ios::ate);
    return log ? static_cast<std::streamoff>(log.tellg()) : 0;
}

// The program left the server as a client should: jackd has nothing to say
// of it (of a client that vanished it says it was not finished, or that a
// socket broke).
void expect_a_clean_leave(std::streamoff log_from) {
    if (under_pipewire()) return;
    for (const std::string &line : lines(server_log_since(log_from)))
        EXPECT_EQ(line.find("e2e"), std::string::npos) << "the server says: " << line;
}

// ---- Signals -------------------------------------------------------------

class SignalEnd : public ProgramTest, public ::testing::WithParamInterface<int> {};

// A signal from the terminal while Note Ons flow and standard output has
// fallen behind: every Note On that reached the program is written,
// the client leaves the server cleanly (nothing in the server's log about
// it), and the program ends by that same signal.
TEST_P(SignalEnd, WritesEveryReportLeavesCleanlyAndEndsByTheSignal) {
    const int sig = GetParam();
    start_graph({}, 2);
    NotesFile notes;
    std::vector<std::string> env = injector_env(fresh_fault_log());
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
    ASSERT_TRUE(WIFSIGNALED(prog.status)) << "exited with status " << exit_code(prog);
    EXPECT_EQ(WTERMSIG(prog.status), sig);
    EXPECT_GE(midi->flood_sent.load(), 6000u);
    expect_each_note_in_reach_reported_once(prog.out, notes);
    expect_a_clean_leave(log_from);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEnd, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGINT    ? "interrupt"
                                                : info.param == SIGTERM ? "terminate"
                                                                        : "hang_up");
                         });

// Started under nohup, the program leaves SIGHUP ignored, as whoever started
// it asked: a hang-up and then a SIGTERM end it by SIGTERM (had it caught the
// hang-up, the first signal would be the one it obeyed).
TEST_F(Ending, SignalIgnoredAtStartStaysIgnored) {
    start_graph({}, 1, false);
    prog = spawn({"nohup", program(), NAME});
    ASSERT_TRUE(wait_for_output(prog, "engine sample rate:")) << prog.err;
    ASSERT_TRUE(wait_wired()) << prog.err;
    kill(prog.pid, SIGHUP);
    kill(prog.pid, SIGTERM);
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running after SIGTERM";
    ASSERT_TRUE(WIFSIGNALED(prog.status)) << "exited with status " << exit_code(prog);
    EXPECT_EQ(WTERMSIG(prog.status), SIGTERM);
}

// A signal during start-up, right before the toolkit's start or one of its
// calls into the library (the injector raises it), so also before the
// program has made its queues: the program ends by it at its next step, with
// no call into the library after it but those that close its clients and
// release their port lists.
struct SignalPoint {
    const char *call;
    int nth;
    int sig;
};
void PrintTo(const SignalPoint &p, std::ostream *os) { *os << p.call << " #" << p.nth; }

class SignalAtStartUp : public ProgramTest, public ::testing::WithParamInterface<SignalPoint> {};

TEST_P(SignalAtStartUp, EndsByItAtTheNextStep) {
    const SignalPoint &point = GetParam();
    start_graph({}, 1, false);
    std::streamoff log_from = server_log_size();
    std::string log = fresh_fault_log();
    std::vector<std::string> env = injector_env(log);
    env.push_back("TUNORAK_TEST_RAISE_AT=" + std::string(point.call) + ":" +
                  std::to_string(point.nth) + ":" + std::to_string(point.sig));
    prog = spawn({program(), NAME}, env);
    const std::string raised = "signal " + std::to_string(point.sig) + " before " + point.call +
                               ":" + std::to_string(point.nth);
    wait_logged(prog, log, raised);
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running after the signal";
    ASSERT_TRUE(fault_logged(log, raised)) << "the program made no such call";
    ASSERT_TRUE(WIFSIGNALED(prog.status)) << "exited with status " << exit_code(prog) << "\n"
                                          << prog.err;
    EXPECT_EQ(WTERMSIG(prog.status), point.sig);
    for (const std::string &line : fault_lines(log))
        if (line.rfind("after the signal: ", 0) == 0) {
            EXPECT_TRUE(line == "after the signal: jack_client_close" ||
                        line == "after the signal: jack_free")
                << line;
        }
    expect_a_clean_leave(log_from);
}

const SignalPoint SIGNAL_POINTS[] = {
    {"gtk_init", 1, SIGTERM},           {"jack_client_open", 1, SIGINT},
    {"jack_port_register", 1, SIGTERM}, {"jack_activate", 1, SIGHUP},
    {"jack_connect", 1, SIGINT},        {"jack_client_open", 2, SIGTERM},
    {"jack_client_close", 1, SIGHUP},   {"gtk_main", 1, SIGINT},
};

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtStartUp, ::testing::ValuesIn(SIGNAL_POINTS),
                         [](const ::testing::TestParamInfo<SignalPoint> &info) {
                             return std::string(info.param.call) + "_" +
                                    std::to_string(info.param.nth);
                         });

// ---- A standard output nobody reads ----------------------------------------

// The tone heard: from the settled point on, these tables in turn, the last
// one playing now.
bool tone_follows(Recorder *rec, size_t from, const std::vector<std::vector<float>> &tables) {
    ToneCheck t = follow_tone(rec, tables, from);
    return t.ok && t.switches.size() + 1 == tables.size();
}

// With standard output full and not read, the window still answers: a key
// and a Control Change retune the tone, and closing the window takes the
// program out of the server at once. The lines come in order once the
// output is read, and the program ends with status 0.
TEST_F(Ending, WindowKeysAndControlChangeAnswerWhileNobodyReadsStandardOutput) {
    start_graph({}, 8);
    std::string filler;
    prog = spawn_with_stream_full(1, {program(), NAME}, filler);
    int held = prog.out_fd; // not read until the window is closed
    prog.out_fd = -1;
    ASSERT_TRUE(wait_wired()) << prog.err;
    ASSERT_EQ(link_ports(watcher, "midisrc:out", "e2e:in"), 0) << "no MIDI link";
    ASSERT_EQ(record_from(watcher, rec, "e2e:output"), 0) << "no link to the recorder";
    ASSERT_TRUE(read_until(
        prog,
        [&] {
            size_t n = rec->recorded.load();
            return std::any_of(rec->samples.begin(), rec->samples.begin() + n,
                               [](float v) { return v != 0.0f; });
        },
        20s))
        << "no sound from the program";
    const size_t from = rec->recorded.load();
    const std::vector<float> t262 = expected_table(48000, 262), t263 = expected_table(48000, 263),
                             t312 = expected_table(48000, 312);

    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(w)}), 0);
    ASSERT_EQ(xdotool({"key", "--clearmodifiers", "Up"}), 0);
    EXPECT_TRUE(read_until(
        prog,
        [&] {
            return tone_follows(rec, from, {t262, t263});
        },
        20s))
        << "a key did not retune";
    send_midi(midi, {0xB0, 7, 50});
    EXPECT_TRUE(read_until(
        prog,
        [&] {
            return tone_follows(rec, from, {t262, t263, t312});
        },
        20s))
        << "a Control Change did not retune";

    close_window(w);
    EXPECT_TRUE(read_until(
        prog, [&] { return !port_exists("e2e:output"); }, 20s))
        << "closing the window did not take the program out of the server";
    prog.out_fd = held;
    ASSERT_TRUE(wait_exit(prog, 10s));
    EXPECT_EQ(exit_code(prog), 0) << prog.err;
    Lines out = lines(prog.out.substr(filler.size()));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(Lines(out.begin(), out.begin() + 2),
              (Lines{"the sample rate is now 48000/sec", "engine sample rate: 48000"}));
    EXPECT_EQ(from_line(out, "el valor és 263"),
              (Lines{"el valor és 263", "Missatge CC", "7", "50", "el valor és 312"}));
}

// ---- The display lost ----------------------------------------------------

// Which standard stream the test leaves full and never reads, if any.
class LostDisplay : public ProgramTest, public ::testing::WithParamInterface<int> {};

// The X server killed under the program: it ends with status 1, by its own
// exit, whether its standard streams are read or one is stuck full (then the
// line it would write there waits a bounded time, or the safety exit ends it).
TEST_P(LostDisplay, EndsWithStatusOne) {
    const int never_read = GetParam();
    start_graph({}, 1, false);
    PrivateDisplay display = start_private_display();
    std::vector<std::string> env = {"DISPLAY=" + display.name};
    std::string filler;
    int held = -1;
    if (never_read == 0) {
        prog = spawn({program(), NAME}, env);
    } else {
        prog = spawn_with_stream_full(never_read, {program(), NAME}, filler, env);
        int &stream = never_read == 1 ? prog.out_fd : prog.err_fd;
        held = stream;
        stream = -1;
    }
    bool wired = wait_wired();
    kill(display.pid, SIGKILL);
    waitpid(display.pid, nullptr, 0);
    ASSERT_TRUE(wired) << prog.err;
    bool ended = wait_exit(prog, 15s);
    if (held >= 0) close(held);
    ASSERT_TRUE(ended) << "still running after the display went";
    ASSERT_TRUE(WIFEXITED(prog.status)) << "ended by signal " << WTERMSIG(prog.status);
    EXPECT_EQ(exit_code(prog), 1);
    if (never_read != 2) {
        EXPECT_EQ(lines(prog.err), Lines{"lost the connection to the display"});
    }
}

INSTANTIATE_TEST_SUITE_P(Ending, LostDisplay, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == 0   ? "output_read"
                                                : info.param == 1 ? "output_never_read"
                                                                  : "error_never_read");
                         });

// ---- The window destroyed by another client --------------------------------

// Another X client destroys the window (as xdotool windowclose does): the
// program ends as when the window is closed, status 0 and nothing on
// standard error, whether that comes while it joins the server or later.
TEST_F(Ending, WindowDestroyedByAnotherClientEndsAsAClosedWindow) {
    start_graph({}, 1, false);
    for (bool joined : {false, true}) {
        SCOPED_TRACE(joined ? "destroyed while running" : "destroyed while joining");
        wiring_clients_gone.store(0);
        prog = spawn({program(), NAME});
        unsigned long w = find_window("Glimmerbox");
        ASSERT_NE(w, 0u);
        if (joined) {
            ASSERT_TRUE(wait_wired()) << prog.err;
        }
        ASSERT_EQ(xdotool({"windowclose", std::to_string(w)}), 0);
        ASSERT_TRUE(wait_exit(prog, 10s)) << "still running with its window gone";
        EXPECT_EQ(exit_code(prog), 0) << prog.err;
        EXPECT_EQ(without_leaving_noise(prog.err), "");
        stop(prog);
    }
}

// The shutdown notification within the program's own close of its main
// client, once the window has closed, the server still there: JACK1's
// library does that now and then (its thread finds the graph torn down
// under it as the client leaves), the injector every time. The server took
// the leave, and the program ends as a closed window.
TEST_F(Ending, ShutdownNotificationWithinTheLastCloseEndsAsAClosedWindow) {
    start_graph({}, 1, false);
    std::string log = fresh_fault_log();
    std::vector<std::string> env = injector_env(log);
    env.push_back("TUNORAK_TEST_NOTIFY_AT=jack_client_close:2"); // the first is the wiring's
    start_program({NAME}, env);
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running with its window closed";
    ASSERT_TRUE(fault_logged(log, "shutdown notification within jack_client_close:2"))
        << "the program never closed its main client";
    EXPECT_EQ(exit_code(prog), 0) << prog.err;
}

// Another client destroys the window while the program redraws its slider
// (a Control Change has just moved it): the display is held meanwhile, so
// that the drawing requests reach it only once the window has gone and fail
// there, before the program has read of the destruction. It still ends as a
// closed window.
TEST_F(Ending, WindowDestroyedWhileTheSliderIsRedrawnEndsAsAClosedWindow) {
    start_graph({}, 1);
    start_program();
    connect_probes();
    HeldRedraw r = hold_a_redraw();
    ASSERT_NE(r.window, 0u);
    ASSERT_NE(r.held.display, nullptr);
    destroy_and_release(r.held, r.window);
    ASSERT_TRUE(r.moved) << "the Control Change did not move the slider";
    ASSERT_TRUE(r.asleep) << "the program never waited on its display";
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running with its window gone";
    EXPECT_EQ(exit_code(prog), 0) << prog.err;
    EXPECT_EQ(without_leaving_noise(prog.err), "");
}

// A Control Change comes as the window is closed: the program, held on the
// display while it redraws the slider for an earlier one, then takes the
// close and the wake-up for the new value in the same turn of its main
// loop. The window and its slider are gone by the time the value is there
// to apply: its report lines are written, it moves nothing, and the program
// ends as a closed window.
TEST_F(Ending, ControlChangeAsTheWindowClosesIsReportedAndMovesNothing) {
    start_graph({}, 5); // the recording is the clock of the second Control Change
    start_program();
    connect_probes();
    HeldRedraw r = hold_a_redraw();
    ASSERT_NE(r.window, 0u);
    ASSERT_NE(r.held.display, nullptr);
    // The next value reaches the program, which cannot take it yet.
    bool sent = false;
    if (r.asleep) {
        wait_sent(midi, send_midi(midi, {0xB0, 7, 60}));
        sent = wait_recorded(rec, rec->recorded.load() + 2 * jack_get_buffer_size(watcher));
    }
    close_and_release(r.held, r.window);
    ASSERT_TRUE(r.moved) << "the Control Change did not move the slider";
    ASSERT_TRUE(r.asleep) << "the program never waited on its display";
    ASSERT_TRUE(sent) << "the second Control Change was not sent";
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running with its window closed";
    EXPECT_EQ(exit_code(prog), 0) << prog.err;
    EXPECT_EQ(without_leaving_noise(prog.err), "");
    EXPECT_EQ(from_line(out_lines(), "el valor és 312"),
              (Lines{"el valor és 312", "Missatge CC", "7", "60"}));
}

} // namespace
