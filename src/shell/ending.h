// How the program ends: the one place that decides it, the signals that ask
// for it, and the safety exit that ends the process should the main thread
// not get there in time.
#pragma once

// Starts the safety exit's own thread, asleep until an ending begins. Called
// first thing, so that no thread of the server library is ever what ends
// the process and every ending is bounded.
void start_safety_exit();

// Main thread, during start-up, right before each call into the server
// library: should the call not return within the start-up bound, the safety
// exit writes `line` (ready-made; none when null), and after it, when
// `say_reason` is set or there is no line, a line saying that the server
// did not answer within the bound, then the queued lines, and ends the
// program with status 1. Needs neither the allocator nor a lock.
void watch_call(const char *line, bool say_reason = false);
// Main thread, right after the watched call: it came back in time, or the
// program is ending already and this never returns.
void call_returned();
// Main thread, as the main loop is about to run: nothing is watched from
// now on, and the safety exit sleeps until an ending arms it.
void stop_watching();

// SIGINT, SIGTERM and SIGHUP from now on only mark the ending, wake the
// main loop and arm the safety exit; the main thread does the ending, and
// ends the program by that signal. Those ignored at start stay ignored.
void catch_ending_signals();

// Any thread, async-signal-safe: the server shut the client down. Marks it,
// wakes the main loop, arms the safety exit and returns at once; the main
// thread does the ending.
void note_server_gone();

// True once the server has shut the client down: from then on nothing may
// call into the server library.
bool server_gone();

// True once the server has gone or a signal has asked for the ending: a
// step of start-up under way stops before its next call into the library.
bool ending_begun();

// Main thread, between the steps of start-up and at each wake-up of the
// main loop: ends the program when a signal asked for it or the server has
// gone, and returns otherwise.
void end_if_asked();

// Main thread, as start-up fails, before what must still be done then
// (the answer to a session's open): the ending's bound starts now, as at
// any ending, since the server library may have left the allocator or a
// lock taken for good.
void bound_the_ending();

// Ends the program with status 1 after a failure, once the server library
// has been called, and after the server went away: waits up to half a
// second for the period in progress to hand over what it took, writes the
// report lines still queued, flushes both streams and leaves. No client is
// closed and no exit handler runs, since either can wait forever on a
// thread that the server library left stuck or cancelled.
[[noreturn]] void end_with_failure();

// Ends the program with status 0 after the window was closed: writes the
// lines still queued, closes the main client (which stops the period
// callback), releases the tables and leaves through the normal exit.
[[noreturn]] void end_after_window_closed();

// Ends the program with status 1 once the display has gone: the same leave
// as after a closed window, with its own message.
[[noreturn]] void end_on_lost_display();
