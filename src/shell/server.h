// The program's life in the server: the main client opened and closed, its
// callbacks and ports, and the server's notifications.
#pragma once

#include <jack/jack.h>

extern jack_client_t *client; // the main client, null until it is open

// Main thread, during start-up: the steps of joining, in the order start-up
// takes them, each call into the library under the start-up watch. Each one
// that can fail writes its message and returns false.
bool open_client(const char *name);
void register_callbacks();
void report_sample_rate();
bool register_ports();
bool activate_client();

// Main thread, at an ending: closes the main client, when one is open, and
// so stops the period callback. False when the server did not take the
// leave (it went away under the close). Only while the server is there:
// the ending decides.
bool close_client();

// The server library's error reporter: any thread the library reports from.
// One bounded write of "JACK error: " and the text to standard error.
void on_server_error(const char *desc);
// The sample rate callback: a notification thread of the library, or once
// the main thread, within its registration. Queues its line and stores the
// rate, nothing more.
int on_sample_rate(jack_nframes_t nframes, void *arg);
// The shutdown callback: a thread of the library, which may cancel it at
// any moment. Hands the ending over to the main thread and to the safety
// exit, and returns at once.
void on_server_shutdown(void *arg);
