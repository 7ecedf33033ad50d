// Standard error: every line of the program's own, written so that a
// standard error nobody reads never holds the thread that writes it (the
// main thread with the window and the sound, the server library's threads,
// the writer of standard output).
#include "error_line.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// How long a thread waits for room on a standard error nobody reads. It
// must come back: a library thread that writes there also brings the news
// that the server has gone, and blocked here it never would.
constexpr int ERROR_WAIT_MS = 1000;

std::atomic<bool> stuck{false};

} // namespace

void error_line(const iovec *parts, int count) {
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    int ready;
    while ((ready = poll(&room, 1, stuck.load() ? 0 : ERROR_WAIT_MS)) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || !(room.revents & POLLOUT)) {
        stuck.store(true);
        return;
    }
    stuck.store(false);
    // One write, so that a line from one thread is never split by another's.
    ssize_t ignored = writev(STDERR_FILENO, parts, count);
    (void)ignored;
}

void error_text(const char *text) {
    iovec part{const_cast<char *>(text), std::strlen(text)};
    error_line(&part, 1);
}
