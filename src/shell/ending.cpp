// How the program ends: the one place that decides it, and the signals that
// ask for it. The marks that begin an ending from any thread, and the
// safety exit that bounds it, are safety_exit.h's.
#include "ending.h"

#include "../tone/apply_cc.h"
#include "../tone/handover.h"
#include "../tone/table_swap.h"
#include "error_line.h"
#include "output.h"
#include "safety_exit.h"
#include "server.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

namespace {

void on_ending_signal(int sig) {
    int saved = errno;
    note_ending_signal(sig);
    errno = saved;
}

// The report lines taken from the period callback so far, written out.
void write_queued_lines() {
    pass_reports_on();
    finish_output();
    fflush(stderr);
}

// A clean leave while the server is there: the main client closed first,
// so that the sound stops at once whoever reads the lines, then the lines
// written and the tables released. The writer is on the lines from the
// start, so only those of the last periods wait for the close. False, with
// the lines written and nothing else done, once the server has gone: then
// no call may go into the library, and the period callback may still be
// running. False too when the close fails, the server gone under it. The
// safety exit is armed.
bool leave_server() {
    pass_reports_on();
    if (server_gone()) {
        write_queued_lines();
        return false;
    }
    bool left = close_client();
    write_queued_lines();
    release_tables();
    return left;
}

[[noreturn]] void end_on_signal(int sig) {
    arm_safety_exit();
    leave_server();
    die_by(sig);
}

} // namespace

void catch_ending_signals() {
    struct sigaction action = {};
    action.sa_handler = on_ending_signal;
    action.sa_flags = SA_RESTART; // calls under way go on; the steps check between them
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // One that whoever started the program ignores (nohup's SIGHUP, a
        // shell's SIGINT for a job in the background) stays ignored.
        struct sigaction before = {};
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

void end_if_asked() {
    if (int sig = ending_signal()) end_on_signal(sig);
    if (server_gone()) end_with_failure();
}

void bound_the_ending() { arm_safety_exit(); }

void end_with_failure() {
    arm_safety_exit();
    wait_for_period_end(PERIOD_WAIT_MS);
    write_queued_lines();
    _exit(1);
}

void end_after_window_closed() {
    arm_safety_exit();
    // The server may have gone while the window closed, or during the leave.
    if (!leave_server()) end_with_failure();
    handover_free();
    exit(0);
}

void end_on_lost_display() {
    arm_safety_exit();
    // A standard error nobody reads holds this line a bounded time at most,
    // not the ending behind it.
    error_text("lost the connection to the display\n");
    leave_server();
    _exit(1);
}
