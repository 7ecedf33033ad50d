// The program's life in the server: the main client, the server's
// notifications, and the ways the program ends.
#include "server.h"

#include "../tone/apply_cc.h"
#include "../tone/handover.h"
#include "../tone/retune.h"
#include "../tone/table_swap.h"
#include "wiring.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

jack_client_t *client = nullptr;

namespace {

std::atomic<bool> shut_down{false};

// How long the main thread gets to write out its lines after a shutdown
// before the server's thread ends the process itself (say the main thread
// is stuck writing to a standard output nobody reads).
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(3);

} // namespace

void error(const char *desc) { fprintf(stderr, "JACK error: %s\n", desc); }

int srate(jack_nframes_t nframes, void *) {
    printf("the sample rate is now %lu/sec\n", static_cast<unsigned long>(nframes));
    fflush(stdout);
    sr.store(nframes);
    return 0;
}

// Runs on a server thread. The main thread does the exit: it alone writes
// the queued report lines, and exiting from here would run the process's
// destructors under the feet of the main loop.
void jack_shutdown(void *) {
    shut_down.store(true);
    wake_gui();
    std::this_thread::sleep_for(SHUTDOWN_GRACE);
    _exit(1);
}

bool shutdown_requested() { return shut_down.load(); }

void end_program(int status) {
    if (client) jack_client_close(client); // stops the period callback
    client = nullptr;
    close_wiring_client();
    release_tables();
    handover_free();
    exit(status);
}

void end_after_shutdown() {
    write_reports();
    fflush(nullptr);
    // The server took the clients and their threads with it; closing them
    // or running destructors could only hang or race with what is left.
    _exit(1);
}
