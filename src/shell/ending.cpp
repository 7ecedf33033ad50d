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
#include "session.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <pthread.h>
#include <semaphore.h>
#include <sys/uio.h>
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
// How long a call into the server library may take during start-up. The
// library that starts a server itself gives it some 6 seconds to answer
// before it gives up on its own; a working server, loaded or not, answers
// each call within a second or so once it is up (docs/performance.md). So
// only a call that will never come back is cut short.
constexpr time_t STARTUP_CALL_BOUND_SECONDS = 10;

// Posted when an ending arms the safety exit, and when the start-up watch
// has something new for it to look at.
sem_t armed;
bool safety_started = false;
std::atomic<bool> ending_armed{false};

// The start-up watch: the call into the server library under way, and until
// when it may take. Set by the main thread, read by the safety exit's,
// which alone can set FIRED; whichever of the two moves the state off
// WATCHING first decides whether the call returned in time.
enum WatchState { OFF, IDLE, WATCHING, FIRED };
std::atomic<int> watch_state{IDLE};
std::atomic<int64_t> watch_until_ns{0}; // on the monotonic clock
std::atomic<const char *> watch_line{nullptr};
std::atomic<bool> watch_reason{false};
static_assert(std::atomic<int64_t>::is_always_lock_free, "read by the safety exit alone");

// Why a watched call was given up, made before the first call: it had its
// whole bound, or the server had gone and it did not come back within the
// grace of the ending.
char unanswered_line[64];
const char gone_line[] = "the server went away, and the library did not come back from it\n";

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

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

// A start-up call that did not return in time: the server library may hold
// the allocator or a lock of its own for good, so what is written was made
// before the call, and nothing here allocates or calls into the library.
// The main thread is still in the call, and stays there or parks should
// the call return now; the ending is this thread's, and it is bounded too:
// the queued lines get the grace of any other ending.
[[noreturn]] void end_on_unanswered_call(const char *reason) {
    const char *line = watch_line.load();
    iovec parts[2];
    int count = 0;
    if (line) parts[count++] = {const_cast<char *>(line), std::strlen(line)};
    if (!line || watch_reason.load())
        parts[count++] = {const_cast<char *>(reason), std::strlen(reason)};
    error_line(parts, count);
    session_refuse_open_unanswered();
    wait_for_period_end(PERIOD_WAIT_MS);
    pass_reports_on();
    finish_output(SAFETY_GRACE_SECONDS * 1000);
    _exit(1);
}

// Asleep until an ending arms it, or while start-up is watched, until the
// call under way has had its time; a wake-up that finds neither goes back to
// sleep.
void *safety_exit(void *) {
    for (;;) {
        int64_t until = watch_until_ns.load();
        bool timed = watch_state.load() == WATCHING;
        timespec at{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
        int woke = timed ? sem_clockwait(&armed, CLOCK_MONOTONIC, &at) : sem_wait(&armed);
        if (ending_armed.load()) break;
        if (woke == 0 || errno != ETIMEDOUT) continue;
        int watching = WATCHING;
        if (now_ns() >= watch_until_ns.load() &&
            watch_state.compare_exchange_strong(watching, FIRED))
            end_on_unanswered_call(unanswered_line);
    }
    sleep_seconds(SAFETY_GRACE_SECONDS);
    if (int sig = asked_by.load()) die_by(sig);
    // The server gone under a start-up call that never came back: the
    // step's line is still written.
    int watching = WATCHING;
    if (watch_state.compare_exchange_strong(watching, FIRED)) end_on_unanswered_call(gone_line);
    _exit(1);
}

void arm_safety_exit() {
    ending_armed.store(true);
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
    snprintf(unanswered_line, sizeof unanswered_line,
             "the server did not answer within %d seconds\n",
             static_cast<int>(STARTUP_CALL_BOUND_SECONDS));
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

void watch_call(const char *line, bool say_reason) {
    if (!safety_started) return;
    watch_line.store(line);
    watch_reason.store(say_reason);
    watch_until_ns.store(now_ns() + STARTUP_CALL_BOUND_SECONDS * 1000000000);
    int idle = IDLE;
    if (watch_state.compare_exchange_strong(idle, WATCHING)) sem_post(&armed);
}

void call_returned() {
    int watching = WATCHING;
    if (watch_state.compare_exchange_strong(watching, IDLE) || watching != FIRED) return;
    // Too late: the safety exit is ending the program. Nothing more may
    // happen here meanwhile.
    for (;;)
        pause();
}

void stop_watching() {
    call_returned();
    int idle = IDLE;
    // Woken once more, so that it sleeps without a deadline from now on.
    if (watch_state.compare_exchange_strong(idle, OFF) && safety_started) sem_post(&armed);
}
