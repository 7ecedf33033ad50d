// The program's life in the server: the main client, the server's
// notifications, and the ways the program ends.
#pragma once

#include <jack/jack.h>

extern jack_client_t *client; // the main client

// Server notification handlers.
void error(const char *desc);
int srate(jack_nframes_t nframes, void *arg);
void jack_shutdown(void *arg);

// True once the server has shut the client down.
bool shutdown_requested();

// Ends the program after a failure or a closed window: closes the clients
// still open (the main one first), releases the tables, and exits normally.
[[noreturn]] void end_program(int status);

// Ends the program after the server shut the client down: writes the report
// lines still queued and exits with status 1 without closing anything, since
// the clients died with the server.
[[noreturn]] void end_after_shutdown();
