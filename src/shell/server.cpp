// The program's life in the server: the main client and the server's
// notifications.
#include "server.h"

#include "../tone/retune.h"
#include "ending.h"

#include <cstdio>

jack_client_t *client = nullptr;

void error(const char *desc) { fprintf(stderr, "JACK error: %s\n", desc); }

int srate(jack_nframes_t nframes, void *) {
    printf("the sample rate is now %lu/sec\n", static_cast<unsigned long>(nframes));
    fflush(stdout);
    sr.store(nframes);
    return 0;
}

// Runs on a thread of the server library, which may cancel it at any moment:
// it only hands the ending over to the main thread and to the safety exit.
void jack_shutdown(void *) { note_server_gone(); }
