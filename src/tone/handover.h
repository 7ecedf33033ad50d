// Messages from the real-time thread to the GUI thread: the queue of Note On
// and Control Change reports, the pending Control Change value for the
// slider, and the wake-up that tells the main loop to look at them.
#pragma once

#include <cstdint>

// The two kinds of message reported: the first byte with its channel
// cleared.
constexpr uint8_t NOTE_ON = 0x90;
constexpr uint8_t CONTROL_CHANGE = 0xB0;

// One reported message: its kind (NOTE_ON or CONTROL_CHANGE) and its two
// data bytes.
struct Report {
    uint8_t kind;
    uint8_t num;
    uint8_t valor;
};

// GUI thread, before the period callback can run: creates the queue (room for
// at least `capacity` reports) and the wake-up descriptor. False on failure.
bool handover_init(uint32_t capacity);
// Teardown, once the period callback has stopped for good.
void handover_free();
// The descriptor the main loop watches; readable after a wake-up.
int handover_wake_fd();

// Real-time side. None of these blocks, locks or allocates.
void begin_period_handover();                               // first thing in every period
void post_report(uint8_t kind, uint8_t num, uint8_t valor); // counts a drop when full
void post_cc(uint8_t value);
// Wakes the GUI thread: one non-blocking write, async-signal-safe. The
// period callback calls it at most once a period; the ending's signal
// handler and the server's shutdown notification call it too.
void wake_gui();
// Ends a period's hand-over, last thing in every period: wakes the GUI
// thread when the period handed anything over, and does nothing otherwise.
void end_period_handover();

// GUI side.
int take_pending_cc(); // the latest value still to apply, or -1 when none waits
// False when no report waits (or before handover_init).
bool take_report(Report *report);
uint32_t take_dropped(); // reports dropped since the last call
void clear_wake();       // consumes the wake-ups read so far
// Waits up to `ms` milliseconds for a period in progress to end, so that
// what it hands over is there to take. True when none is in progress.
bool wait_for_period_end(int ms);
