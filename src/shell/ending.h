// How the program ends: the one place that decides it, and the signals that
// ask for it. The marks that begin an ending from any thread, and the
// safety exit that bounds it, are safety_exit.h's.
#pragma once

// Main thread, once the safety exit is started: SIGINT, SIGTERM and SIGHUP
// from now on only mark the ending, wake the main loop and arm the safety
// exit; the main thread does the ending, and ends the program by that
// signal. Those ignored at start stay ignored.
void catch_ending_signals();

// Main thread, between the steps of start-up and at each wake-up of the
// main loop: ends the program when a signal asked for it or the server has
// gone, and returns otherwise.
void end_if_asked();

// Main thread, as start-up fails, before what must still be done then
// (the answer to a session's open): the ending's bound starts now, as at
// any ending, since the server library may have left the allocator or a
// lock taken for good.
void bound_the_ending();

// Main thread: ends the program with status 1 after a failure, once the
// server library has been called, and after the server went away: waits up
// to half a second for the period in progress to hand over what it took,
// writes the report lines still queued, flushes both streams and leaves. No
// client is closed and no exit handler runs, since either can wait forever
// on a thread that the server library left stuck or cancelled.
[[noreturn]] void end_with_failure();

// Main thread: ends the program with status 0 after the window was closed:
// writes the lines still queued, closes the main client (which stops the
// period callback), releases the tables and leaves through the normal exit.
[[noreturn]] void end_after_window_closed();

// Main thread (Xlib's I/O error handler): ends the program with status 1
// once the display has gone: the same leave as after a closed window, with
// its own message.
[[noreturn]] void end_on_lost_display();
