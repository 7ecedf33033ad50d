// Standard error: every line of the program's own, written so that a
// standard error nobody reads never holds the thread that writes it (the
// main thread with the window and the sound, the server library's threads,
// the writer of standard output), and texts from outside made fit for one.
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

// The last line, kept for last_error_line. Lines come from any thread: one
// that finds another keeping or reading it leaves it as it is, rather than
// wait.
std::atomic_flag keeping = ATOMIC_FLAG_INIT;
char last[512];

void keep_last(const iovec *parts, int count) {
    if (keeping.test_and_set(std::memory_order_acquire)) return;
    size_t n = 0;
    for (int i = 0; i < count; ++i) {
        const char *text = static_cast<const char *>(parts[i].iov_base);
        for (size_t j = 0; j < parts[i].iov_len && n + 2 < sizeof last; ++j) {
            if (text[j] != '\n') {
                last[n++] = text[j];
            } else {
                last[n++] = ':';
                last[n++] = ' ';
            }
        }
    }
    while (n > 0 && (last[n - 1] == ' ' || last[n - 1] == ':'))
        --n;
    last[n] = '\0';
    keeping.clear(std::memory_order_release);
}

} // namespace

void error_line(const iovec *parts, int count) {
    keep_last(parts, count);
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

void last_error_line(char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    if (keeping.test_and_set(std::memory_order_acquire)) return;
    std::strncpy(out, last, size - 1);
    out[size - 1] = '\0';
    keeping.clear(std::memory_order_release);
}

std::string printable(const char *text, size_t most) {
    std::string out;
    for (const char *c = text; *c && out.size() < most; ++c)
        out += (static_cast<unsigned char>(*c) < ' ' || *c == 0x7f) ? '?' : *c;
    return out;
}
