// How the program ends: the one place that decides it, and the safety exit
// that ends the process should the main thread not get there in time.
#pragma once

#include <jack/jack.h>

// Starts the safety exit's own thread, asleep until an ending begins. Called
// before the first call into the server library, so that no thread of the
// library is ever what ends the process.
void start_safety_exit();

// Any thread, async-signal-safe: the server shut the client down. Marks it,
// wakes the main loop, arms the safety exit and returns at once; the main
// thread does the ending.
void note_server_gone();

// True once the server has shut the client down: from then on nothing may
// call into the server library.
bool server_gone();

// Ends the program with status 1 after a failure, once the server library
// has been called, and after the server went away: writes the report lines
// still queued, flushes both streams and leaves at once. No client is closed
// and no exit handler runs, since either can wait forever on a thread that
// the server library left stuck or cancelled.
[[noreturn]] void end_with_failure();

// Ends the program with status 0 after the window was closed: closes the
// main client (which stops the period callback), then releases the tables.
[[noreturn]] void end_after_window_closed(jack_client_t *client);
