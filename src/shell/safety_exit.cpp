// The safety exit: the program's own thread that ends the process should the
// main thread not have ended it in time once an ending has begun, the marks
// that begin one from any thread, and, during start-up, its watch on each
// call into the server library.
#include "safety_exit.h"

#include "../tone/apply_cc.h"
#include "../tone/handover.h"
#include "error_line.h"
#include "helper_thread.h"
#include "output.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// What else is said at an ending on a call that never came back (the
// session's refusal of its open), registered before the call.
std::atomic<void (*)()> last_word{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free, "read by the safety exit");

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
    if (void (*word)() = last_word.load()) word();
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

// The watched call came back: in time, or the program is ending already
// and this never returns.
void call_returned() {
    int watching = WATCHING;
    if (watch_state.compare_exchange_strong(watching, IDLE) || watching != FIRED) return;
    // Too late: the safety exit is ending the program. Nothing more may
    // happen here meanwhile.
    for (;;)
        pause();
}

} // namespace

void start_safety_exit() {
    snprintf(unanswered_line, sizeof unanswered_line,
             "the server did not answer within %d seconds\n", STARTUP_CALL_BOUND_SECONDS);
    if (sem_init(&armed, 0, 0) != 0) return;
    // Signals go to the other threads; this one only waits and ends.
    // Without it the program runs the same; only the bound on a stuck
    // ending is lost.
    safety_started = start_helper_thread("safety exit", safety_exit);
}

void arm_safety_exit() {
    ending_armed.store(true);
    if (safety_started) sem_post(&armed); // async-signal-safe
}

void note_ending_signal(int sig) {
    int none = 0;
    asked_by.compare_exchange_strong(none, sig); // the first one is the one obeyed
    wake_gui();
    arm_safety_exit();
}

int ending_signal() { return asked_by.load(); }

void note_server_gone() {
    gone.store(true);
    wake_gui();
    arm_safety_exit();
}

bool server_gone() { return gone.load(); }

bool ending_begun() { return server_gone() || asked_by.load() != 0; }

void die_by(int sig) {
    signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    kill(getpid(), sig);
    sleep_seconds(1); // delivered to another thread: it ends us meanwhile
    _exit(1);
}

void set_last_word(void (*word)()) { last_word.store(word); }

WatchedCall::WatchedCall(const char *line, HeldSays says) {
    if (!safety_started) return;
    watch_line.store(line);
    watch_reason.store(says == LINE_AND_REASON);
    watch_until_ns.store(now_ns() + int64_t{STARTUP_CALL_BOUND_SECONDS} * 1000000000);
    int idle = IDLE;
    if (watch_state.compare_exchange_strong(idle, WATCHING)) sem_post(&armed);
}

WatchedCall::~WatchedCall() { call_returned(); }

void stop_watching() {
    call_returned();
    int idle = IDLE;
    // Woken once more, so that it sleeps without a deadline from now on.
    if (watch_state.compare_exchange_strong(idle, OFF) && safety_started) sem_post(&armed);
}
