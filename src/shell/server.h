// The program's life in the server: the main client opened and closed, its
// callbacks and ports, and the server's notifications.
#pragma once

#include <jack/jack.h>

extern jack_client_t *client; // the main client, null until it is open

// The steps of joining, in the order start-up takes them. Each one that
// can fail writes its message and returns false.
bool open_client(const char *name);
void register_callbacks();
void report_sample_rate();
bool register_ports();
bool activate_client();

// Closes the main client, when one is open, and so stops the period
// callback. False when the server did not take the leave (it went away
// under the close). Only while the server is there: the ending decides.
bool close_client();

// Server notification handlers.
void error(const char *desc);
int srate(jack_nframes_t nframes, void *arg);
void jack_shutdown(void *arg);
