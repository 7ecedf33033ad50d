// Messages from the real-time thread to the GUI thread: the queue of Note On
// and Control Change reports, the pending Control Change value for the
// slider, and the wake-up that tells the main loop to look at them.
#include "handover.h"

#include <jack/ringbuffer.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr size_t REPORT_SIZE = 3; // kind, num, valor: packed, no padding

jack_ringbuffer_t *reports = nullptr;
int wake_fd = -1;

// The value of the latest Control Change and its "waiting" flag in one
// word: -1 when nothing waits, so the reader takes both in one exchange.
std::atomic<int> pending_cc{-1};
std::atomic<uint32_t> dropped{0};
bool handed_over = false; // real-time thread only: this period posted something
// Set while a period runs, for an ending that must not miss what the period
// in progress still hands over.
std::atomic<bool> in_period{false};

} // namespace

bool handover_init(uint32_t capacity) {
    reports = jack_ringbuffer_create(capacity * REPORT_SIZE + 1);
    if (!reports) return false;
    // Touch every page now so the real-time thread never takes a page fault
    // on first use. Locking them is a bonus where the limits allow it, and
    // where the library was built to do it at all (Debian's is not).
    std::memset(reports->buf, 0, reports->size);
    jack_ringbuffer_mlock(reports);
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        jack_ringbuffer_free(reports);
        reports = nullptr;
        return false;
    }
    return true;
}

void handover_free() {
    if (reports) jack_ringbuffer_free(reports);
    reports = nullptr;
    if (wake_fd >= 0) close(wake_fd);
    wake_fd = -1;
    pending_cc.store(-1);
    dropped.store(0);
    handed_over = false;
}

int handover_wake_fd() { return wake_fd; }

void post_report(uint8_t kind, uint8_t num, uint8_t valor) {
    handed_over = true;
    if (jack_ringbuffer_write_space(reports) < REPORT_SIZE) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const char bytes[REPORT_SIZE] = {static_cast<char>(kind), static_cast<char>(num),
                                     static_cast<char>(valor)};
    jack_ringbuffer_write(reports, bytes, REPORT_SIZE);
}

void post_cc(uint8_t value) {
    handed_over = true;
    // Release: the report written before it is visible to whoever sees it.
    pending_cc.store(value, std::memory_order_release);
}

void wake_gui() {
    uint64_t one = 1;
    // Non-blocking; when the counter is saturated a wake-up is pending anyway.
    ssize_t ignored = write(wake_fd, &one, sizeof one);
    (void)ignored;
}

void begin_period_handover() { in_period.store(true); }

void end_period_handover() {
    if (handed_over) {
        handed_over = false;
        wake_gui();
    }
    in_period.store(false);
}

int take_pending_cc() { return pending_cc.exchange(-1, std::memory_order_acquire); }

bool take_report(Report *report) {
    // An ending may come before the queue is made (a signal while the
    // toolkit starts): there is nothing to take then.
    if (!reports || jack_ringbuffer_read_space(reports) < REPORT_SIZE) return false;
    char bytes[REPORT_SIZE];
    jack_ringbuffer_read(reports, bytes, REPORT_SIZE);
    report->kind = static_cast<uint8_t>(bytes[0]);
    report->num = static_cast<uint8_t>(bytes[1]);
    report->valor = static_cast<uint8_t>(bytes[2]);
    return true;
}

uint32_t take_dropped() { return dropped.exchange(0, std::memory_order_relaxed); }

void clear_wake() {
    uint64_t count;
    ssize_t ignored = read(wake_fd, &count, sizeof count);
    (void)ignored;
}

bool wait_for_period_end(int ms) {
    for (int waited = 0; in_period.load(); ++waited) {
        if (waited >= ms) return false;
        timespec one{0, 1000000};
        nanosleep(&one, nullptr);
    }
    return true;
}
