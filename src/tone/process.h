// The period callback the server calls on its real-time thread, and the two
// ports it serves. Real-time code: no allocation, lock, print or toolkit call.
#pragma once

#include <jack/jack.h>

extern jack_port_t *output_port; // audio out, "output"
extern jack_port_t *input_port;  // MIDI in, "in"

// The client whose periods the callback serves, set once the client is open
// and before the callback is registered (it asks the client for each
// period's frame time). The tone side's own copy of the shell's main
// client: the tone engine does not reach up into the shell for it.
extern jack_client_t *period_client;

// Real-time thread, once a period from activation until the client is
// closed: the period callback. Returns 0.
int process(jack_nframes_t nframes, void *arg);
