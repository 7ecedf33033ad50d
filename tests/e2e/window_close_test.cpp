// End to end: the window closed or destroyed, in every state the program
// may be in then: it ends with status 0, out of the server.
#include "fault_injection.h"
#include "fixture.h"
#include "startup_calls.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
using WindowClose = ProgramTest;
// The window closed or destroyed with a fault around it (the suite's name
// labels it faults).
using WindowCloseFaults = WindowClose;

// The window closed after a retune, the sound and MIDI flowing: the program
// ends with status 0, its clients and their ports gone from the server.
// PipeWire's libjack stops the audio thread on close: the teardown must not
// hang on it. The bound is one only a hang exceeds; how long the ending
// takes is a figure for the benchmark.
TEST_F(WindowClose, ClosingTheWindowEndsWithStatusZero) {
    start_graph({}, 1);
    start_program();
    connect_probes();
    send_midi(midi, {0xB0, 7, 10});
    ASSERT_TRUE(wait_for_output(prog, "el valor és 272\n"));
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running 10 s after the window closed";
    ASSERT_TRUE(exited_with(prog, 0));
    auto port_gone = [&] { return !port_exists("e2e:output"); };
    EXPECT_TRUE(read_until(prog, port_gone, 1s));
    EXPECT_FALSE(port_exists("e2e:in"));
    EXPECT_FALSE(port_exists("a2j:in")); // nothing left behind by the wiring either
    EXPECT_EQ(without_leaving_noise(prog.err), "");
}

// Ctrl+Q and Ctrl+W close the window as the window manager's close does:
// status 0, and the program leaves the server as a client should.
TEST_F(WindowClose, CtrlQAndCtrlWEndAsAClosedWindow) {
    start_graph({}, 1, false);
    for (const char *key : {"ctrl+q", "ctrl+w"}) {
        SCOPED_TRACE(key);
        wiring_clients_gone.store(0);
        std::streamoff log_from = server_log_size();
        std::string log = fresh_fault_log();
        start_program({NAME}, leave_watch_env(log));
        unsigned long w = find_window("Glimmerbox");
        ASSERT_NE(w, 0u);
        ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(w)}), 0);
        ASSERT_EQ(xdotool({"key", "--clearmodifiers", key}), 0);
        ASSERT_TRUE(wait_exit(prog, 10s)) << "still running after " << key;
        EXPECT_TRUE(exited_with(prog, 0));
        EXPECT_EQ(without_leaving_noise(prog.err), "");
        // PipeWire 1.4 takes a client's ports away a moment after it has
        // gone, longer on a loaded machine.
        EXPECT_TRUE(retry_until([&] { return !port_exists("e2e:output"); }, 5s))
            << "the program's port is still there after " << key;
        expect_a_clean_leave(log_from, log);
        stop(prog);
    }
}

// Started with its standard output and error closed, the program must not
// write its lines into the files that take their numbers (its display
// connection, its wake-up counters): it follows Control Change and ends on
// the window's close as it does with both streams open.
TEST_F(WindowCloseFaults, ClosedStandardStreamsChangeNothing) {
    start_graph({}, 1);
    prog = spawn({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-", program(), NAME});
    auto wired = [&] { return wiring_clients_gone.load() > 0; };
    ASSERT_TRUE(read_until(prog, wired, 20s)) << "the wiring never ended";
    for (int fd : {1, 2}) {
        std::string link = "/proc/" + std::to_string(prog.pid) + "/fd/" + std::to_string(fd);
        char target[256] = "";
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // Closed still, or a sink: nothing else may be behind the number.
        if (n >= 0) {
            EXPECT_STREQ(target, "/dev/null") << "standard stream " << fd;
        }
    }
    ASSERT_EQ(link_ports(watcher, "midisrc:out", std::string(NAME) + ":in"), 0)
        << "MIDI could not be linked to the program";
    for (uint8_t value = 1; value <= 40; ++value)
        wait_sent(midi, send_midi(midi, {0xB0, 7, value}));
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog)) << "the closed window did not end it";
    EXPECT_TRUE(exited_with(prog, 0));
}
// Another X client destroys the window (as xdotool windowclose does): the
// program ends as when the window is closed, status 0 and nothing on
// standard error, whether that comes while it joins the server or later.
TEST_F(WindowCloseFaults, WindowDestroyedByAnotherClientEndsAsAClosedWindow) {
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
        EXPECT_TRUE(exited_with(prog, 0));
        EXPECT_EQ(without_leaving_noise(prog.err), "");
        stop(prog);
    }
}

// The shutdown notification within the program's own close of its main
// client, once the window has closed, the server still there: JACK1's
// library does that now and then (its thread finds the graph torn down
// under it as the client leaves), the injector every time. The server took
// the leave, and the program ends as a closed window.
TEST_F(WindowCloseFaults, ShutdownNotificationWithinTheLastCloseEndsAsAClosedWindow) {
    start_graph({}, 1, false);
    std::string log = fresh_fault_log();
    std::vector<std::string> env = injector_env(log);
    const std::string last_close = "jack_client_close:" + std::to_string(teardown_close_nth());
    env.push_back("TUNORAK_TEST_NOTIFY_AT=" + last_close); // after the wiring client's
    start_program({NAME}, env);
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running with its window closed";
    ASSERT_TRUE(fault_logged(log, "shutdown notification within " + last_close))
        << "the program never closed its main client";
    EXPECT_TRUE(exited_with(prog, 0));
}

// Another client destroys the window while the program redraws its slider
// (a Control Change has just moved it): the display is held meanwhile, so
// that the drawing requests reach it only once the window has gone and fail
// there, before the program has read of the destruction. It still ends as a
// closed window.
TEST_F(WindowCloseFaults, WindowDestroyedWhileTheSliderIsRedrawnEndsAsAClosedWindow) {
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
    EXPECT_TRUE(exited_with(prog, 0));
    EXPECT_EQ(without_leaving_noise(prog.err), "");
}

// A Control Change comes as the window is closed: the program, held on the
// display while it redraws the slider for an earlier one, then takes the
// close and the wake-up for the new value in the same turn of its main
// loop. The window and its slider are gone by the time the value is there
// to apply: its report lines are written, it moves nothing, and the program
// ends as a closed window.
TEST_F(WindowClose, ControlChangeAsTheWindowClosesIsReportedAndMovesNothing) {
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
    EXPECT_TRUE(exited_with(prog, 0));
    EXPECT_EQ(without_leaving_noise(prog.err), "");
    EXPECT_EQ(from_line(out_lines(), "el valor és 312"),
              (Lines{"el valor és 312", "Missatge CC", "7", "60"}));
}

} // namespace
