// The program's life in the server: the main client and the server's
// notifications.
#include "server.h"

#include "../tone/retune.h"
#include "ending.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

jack_client_t *client = nullptr;

namespace {

// How long a library thread waits for room on a standard error nobody
// reads. It must come back: that same thread brings the news that the
// server has gone, and blocked here it never would.
constexpr int ERROR_WAIT_MS = 1000;

// Set once standard error has taken nothing for that long: later lines are
// dropped at once until it takes one again.
std::atomic<bool> error_stuck{false};

} // namespace

void error(const char *desc) {
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    int ready;
    while ((ready = poll(&room, 1, error_stuck.load() ? 0 : ERROR_WAIT_MS)) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || !(room.revents & POLLOUT)) {
        error_stuck.store(true);
        return;
    }
    error_stuck.store(false);
    // One write, so that a line from a library thread is never split by
    // another thread's.
    iovec parts[] = {{const_cast<char *>("JACK error: "), 12},
                     {const_cast<char *>(desc), std::strlen(desc)},
                     {const_cast<char *>("\n"), 1}};
    ssize_t ignored = writev(STDERR_FILENO, parts, 3);
    (void)ignored;
}

int srate(jack_nframes_t nframes, void *) {
    printf("the sample rate is now %lu/sec\n", static_cast<unsigned long>(nframes));
    fflush(stdout);
    sr.store(nframes);
    return 0;
}

// Runs on a thread of the server library, which may cancel it at any moment:
// it only hands the ending over to the main thread and to the safety exit.
void jack_shutdown(void *) { note_server_gone(); }
