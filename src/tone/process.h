// The period callback the server calls on its real-time thread, and the two
// ports it serves.
#pragma once

#include <jack/jack.h>

extern jack_port_t *output_port; // audio out, "output"
extern jack_port_t *input_port;  // MIDI in, "in"

int process(jack_nframes_t nframes, void *arg);
