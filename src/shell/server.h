// The program's life in the server: the main client and the server's
// notifications.
#pragma once

#include <jack/jack.h>

extern jack_client_t *client; // the main client

// Server notification handlers.
void error(const char *desc);
int srate(jack_nframes_t nframes, void *arg);
void jack_shutdown(void *arg);
