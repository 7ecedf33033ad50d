// Standard output: a writer thread of the program's own writes every line,
// in the order the lines were queued, so that no other thread ever waits on
// a standard output nobody reads.
#include "output.h"

#include "error_line.h"
#include "helper_thread.h"

#include <jack/ringbuffer.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

// Records in the queue: a report is its kind (NOTE_ON or CONTROL_CHANGE)
// and its two data bytes; a text is TEXT, two bytes of length, then the
// text.
constexpr uint8_t TEXT = 0;
constexpr size_t TEXT_MAX = 4096;

// Plain POSIX objects, set up statically: nothing here is torn down at the
// exit, which the writer may outlive by a moment.
jack_ringbuffer_t *queue = nullptr;
size_t reserve = 0; // bytes that reports leave to the other lines
pthread_mutex_t producers = PTHREAD_MUTEX_INITIALIZER; // one writer to the queue at a time
sem_t more;                                            // posted after each record
uint64_t passes = 0; // the writer's passes over the queue, under `progress`
pthread_mutex_t progress = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t progress_made = PTHREAD_COND_INITIALIZER;
std::atomic<uint32_t> reports_dropped{0};
std::atomic<uint32_t> lines_dropped{0};

// Writes it all unless standard output is closed or broken (then the rest
// is dropped): a blocked write only ever holds this thread.
void write_all(const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) { // left non-blocking by whoever shares it
            pollfd room{STDOUT_FILENO, POLLOUT, 0};
            poll(&room, 1, -1);
        } else {
            return;
        }
    }
}

void write_drop_count(std::atomic<uint32_t> &count, const char *what) {
    uint32_t dropped = count.exchange(0);
    if (dropped == 0) return;
    char line[128];
    int n = snprintf(line, sizeof line, "%u %s dropped: output was too slow\n", dropped, what);
    iovec part{line, static_cast<size_t>(n)};
    error_line(&part, 1);
}

// Takes one record off the queue and appends its text to `out`, which has
// room for the longest record.
void take_record(char *out, size_t &used) {
    uint8_t head[3];
    jack_ringbuffer_read(queue, reinterpret_cast<char *>(head), sizeof head);
    if (head[0] != TEXT) {
        // Only the two kinds are ever queued; anything else writes nothing.
        const char *title = head[0] == NOTE_ON          ? "Note on"
                            : head[0] == CONTROL_CHANGE ? "Missatge CC"
                                                        : nullptr;
        if (title) used += snprintf(out + used, TEXT_MAX, "%s\n%d\n%d\n", title, head[1], head[2]);
        return;
    }
    size_t size = head[1] | static_cast<size_t>(head[2]) << 8;
    jack_ringbuffer_read(queue, out + used, size);
    used += size;
}

// Writes out everything queued.
void drain() {
    static char out[8 * TEXT_MAX];
    size_t used = 0;
    while (jack_ringbuffer_read_space(queue) > 0) {
        if (used > sizeof out - TEXT_MAX) {
            write_all(out, used);
            used = 0;
        }
        take_record(out, used);
    }
    write_all(out, used);
}

void *writer(void *) {
    for (;;) {
        while (sem_wait(&more) != 0 && errno == EINTR) {
        }
        drain();
        write_drop_count(reports_dropped, "Note On and Control Change reports");
        write_drop_count(lines_dropped, "pitch and sample rate lines");
        pthread_mutex_lock(&progress);
        ++passes;
        pthread_cond_broadcast(&progress_made);
        pthread_mutex_unlock(&progress);
    }
    return nullptr;
}

// Copies a record into the free part of the queue and only then makes it
// readable, all of it at once: jack_ringbuffer_write moves the write
// position in two steps when the record wraps round the end, and the writer,
// reading meanwhile, would take the first part for a whole record.
void put(const char *record, size_t size) {
    jack_ringbuffer_data_t free_parts[2];
    jack_ringbuffer_get_write_vector(queue, free_parts);
    size_t first = size < free_parts[0].len ? size : free_parts[0].len;
    std::memcpy(free_parts[0].buf, record, first);
    if (size > first) std::memcpy(free_parts[1].buf, record + first, size - first);
    jack_ringbuffer_write_advance(queue, size);
}

// Puts a whole record in the queue if it fits above `keep` free bytes.
bool push(const char *record, size_t size, size_t keep) {
    pthread_mutex_lock(&producers);
    bool room = jack_ringbuffer_write_space(queue) >= size + keep;
    if (room) put(record, size);
    pthread_mutex_unlock(&producers);
    if (room) sem_post(&more);
    return room;
}

} // namespace

bool start_output(size_t bytes) {
    queue = jack_ringbuffer_create(bytes);
    // A sixteenth of the queue, some 3,000 lines of a queue of 1 MiB, that
    // a flood of reports cannot crowd out.
    reserve = bytes / 16;
    if (!queue || sem_init(&more, 0, 0) != 0) return false;
    // The writer takes none of the program's signals. (The toolkit ignores
    // SIGPIPE: once the reader of standard output has gone, the lines are
    // dropped and the program plays on.)
    bool started = start_helper_thread("output", writer);
    if (!started) {
        jack_ringbuffer_free(queue);
        queue = nullptr;
    }
    return started;
}

void output_text(const char *text, size_t size) {
    if (!queue) { // before start-up got this far: nothing else writes yet
        write_all(text, size);
        return;
    }
    char record[3 + TEXT_MAX];
    for (size_t part; size > 0; text += part, size -= part) {
        part = size < TEXT_MAX ? size : TEXT_MAX;
        record[0] = TEXT;
        record[1] = static_cast<char>(part & 0xFF);
        record[2] = static_cast<char>(part >> 8);
        std::memcpy(record + 3, text, part);
        if (!push(record, 3 + part, 0)) {
            lines_dropped.fetch_add(1);
            return;
        }
    }
}

void output_line(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof line) return output_text(line, static_cast<size_t>(n));
    va_start(args, format);
    gchar *longer = g_strdup_vprintf(format, args);
    va_end(args);
    output_text(longer, std::strlen(longer));
    g_free(longer);
}

void output_report(const Report &report) {
    const char record[3] = {static_cast<char>(report.kind), static_cast<char>(report.num),
                            static_cast<char>(report.valor)};
    if (!push(record, sizeof record, reserve)) reports_dropped.fetch_add(1);
}

void output_dropped_reports(uint32_t count) {
    reports_dropped.fetch_add(count);
    if (queue) sem_post(&more);
}

bool finish_output(int within_ms) {
    if (!queue) return true;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    if (within_ms >= 0) {
        until.tv_sec += within_ms / 1000;
        until.tv_nsec += (within_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
    }
    // Two passes begun after this point: should the writer be half way
    // through one now, the second still takes every line queued before the
    // call and writes the drop counts.
    pthread_mutex_lock(&progress);
    uint64_t goal = passes + 2;
    sem_post(&more);
    sem_post(&more);
    bool done = true;
    while (done && passes < goal)
        if (within_ms < 0)
            pthread_cond_wait(&progress_made, &progress);
        else
            done = pthread_cond_clockwait(&progress_made, &progress, CLOCK_MONOTONIC, &until) !=
                       ETIMEDOUT ||
                   passes >= goal;
    pthread_mutex_unlock(&progress);
    return done;
}
