// How the program ends: the one place that decides it, the signals that ask
// for it, and the safety exit that ends the process should the main thread
// not get there in time.
#include "ending.h"

#include "../tone/apply_cc.h"
#include "../tone/handover.h"
#include "../tone/table_swap.h"
#include "error_line.h"
#include "helper_thread.h"
#include "output.h"
#include "server.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

std::atomic<bool> gone{false};
std::atomic<int> asked_by{0}; // the signal that asked for the ending, or 0
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// How long the main thread gets to write out its lines once an ending has
// begun (it may be stuck writing to a standard output nobody reads, or in a
// call into a server library that lost its server).
constexpr time_t SAFETY_GRACE_SECONDS = 3;
// How long an ending after the server has gone waits for the period in
// progress to hand over what it took.
constexpr int PERIOD_WAIT_MS = 500;

sem_t armed;
bool safety_started = false;

void sleep_seconds(time_t seconds) {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Ends the process as the signal would have, had it not been caught: the
// shell that sent Ctrl-C sees an end by SIGINT.
[[noreturn]] void die_by(int sig) {
    signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    kill(getpid(), sig);
    sleep_seconds(1); // delivered to another thread: it ends us meanwhile
    _exit(1);
}

void *safety_exit(void *) {
    while (sem_wait(&armed) != 0 && errno == EINTR) {
    }
    sleep_seconds(SAFETY_GRACE_SECONDS);
    if (int sig = asked_by.load()) die_by(sig);
    _exit(1);
}

void arm_safety_exit() {
    if (safety_started) sem_post(&armed); // async-signal-safe
}

void on_ending_signal(int sig) {
    int saved = errno;
    int none = 0;
    asked_by.compare_exchange_strong(none, sig); // the first one is the one obeyed
    wake_gui();
    arm_safety_exit();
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

void start_safety_exit() {
    if (sem_init(&armed, 0, 0) != 0) return;
    // Signals go to the other threads; this one only waits and ends.
    // Without it the program runs the same; only the bound on a stuck
    // ending is lost.
    safety_started = start_helper_thread("safety exit", safety_exit);
}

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

void note_server_gone() {
    gone.store(true);
    wake_gui();
    arm_safety_exit();
}

bool server_gone() { return gone.load(); }

bool ending_begun() { return server_gone() || asked_by.load() != 0; }

void end_if_asked() {
    if (int sig = asked_by.load()) end_on_signal(sig);
    if (server_gone()) end_with_failure();
}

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
