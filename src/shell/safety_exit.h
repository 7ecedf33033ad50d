// The safety exit: the program's own thread that ends the process should the
// main thread not have ended it in time once an ending has begun, the marks
// that begin one from any thread, and, during start-up, its watch on each
// call into the server library.
#pragma once

// How long a call into the server library may take during start-up. The
// library that starts a server itself gives it some 6 seconds to answer
// before it gives up on its own; a working server, loaded or not, answers
// each call within a second or so once it is up (docs/performance.md). So
// only a call that will never come back is cut short.
inline constexpr int STARTUP_CALL_BOUND_SECONDS = 10;

// How long an ending after the server has gone, or on a call that never
// came back, waits for the period in progress to hand over what it took.
inline constexpr int PERIOD_WAIT_MS = 500;

// Main thread, once the program's own options are answered and before any
// other thread or call into the server library: starts the safety exit's
// thread, asleep until an ending begins, so that no thread of the server
// library is ever what ends the process and every ending is bounded.
void start_safety_exit();

// Any thread, async-signal-safe: an ending has begun. Some 3 seconds later
// the safety exit ends the process, by the signal that asked for the
// ending when one did, else with status 1.
void arm_safety_exit();

// Any thread, async-signal-safe: `sig` asks for the ending (the first one
// is the one obeyed). Marks it, wakes the main loop and arms the safety
// exit.
void note_ending_signal(int sig);
// Any thread: the signal that asked for the ending, or 0.
int ending_signal();

// Any thread, async-signal-safe: the server shut the client down. Marks it,
// wakes the main loop, arms the safety exit and returns at once; the main
// thread does the ending.
void note_server_gone();

// Any thread: true once the server has shut the client down. From then on
// nothing may call into the server library.
bool server_gone();

// Any thread: true once the server has gone or a signal has asked for the
// ending. A step of start-up under way stops before its next call into the
// library.
bool ending_begun();

// Any thread: ends the process as the signal would have, had it not been
// caught (the shell that sent Ctrl-C sees an end by SIGINT).
[[noreturn]] void die_by(int sig);

// Main thread, before the start-up call it concerns: `word` is what the
// safety exit calls at an ending on a start-up call that never came back,
// after the call's line and before the queued lines. It must need neither
// the allocator nor a lock.
void set_last_word(void (*word)());

// What the watch writes for a call that never comes back, after the call's
// line: nothing more, or a line saying that the server did not answer
// within the bound. With no line, that reason is written alone.
enum HeldSays { LINE_ONLY, LINE_AND_REASON };

// Main thread, during start-up: one call into the server library, watched
// for as long as the guard lives. Should the call not return within the
// bound, the safety exit writes `line` (ready-made; none when null) and
// what `says` adds, then the last word and the queued lines, and ends the
// program with status 1. Needs neither the allocator nor a lock. When the
// guard ends, the call came back in time, or the program is ending already
// and the main thread stops there for good.
class WatchedCall {
  public:
    explicit WatchedCall(const char *line, HeldSays says = LINE_ONLY);
    ~WatchedCall();
    WatchedCall(const WatchedCall &) = delete;
    WatchedCall &operator=(const WatchedCall &) = delete;
};

// Main thread, during start-up: `call()` under the watch, and what it
// returns.
template <typename Call> auto watched(const char *line, HeldSays says, Call call) {
    WatchedCall watch(line, says);
    return call();
}
template <typename Call> auto watched(const char *line, Call call) {
    return watched(line, LINE_ONLY, call);
}

// Main thread, as the main loop is about to run: nothing is watched from
// now on, and the safety exit sleeps until an ending arms it.
void stop_watching();
