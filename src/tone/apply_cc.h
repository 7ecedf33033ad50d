// GUI side of the hand-over: passes the queued reports on and moves the
// slider to the latest Control Change value.
#pragma once

#include "handover.h"

#include <gtk/gtk.h>

// Where the GUI side passes each report it takes, and the count of those
// the queue had to drop; set once at start-up, before the period callback
// can run.
struct ReportSink {
    void (*report)(const Report &report);
    void (*dropped)(uint32_t count);
};

// The slider that Control Change values move, until it is destroyed, and
// the sink for the reports; set once the window is built.
void hand_over_slider(GtkRange *range);
void hand_over_reports(ReportSink sink);

// Passes the reports queued so far on to the sink, with the count of those
// dropped since the last call when there were any.
void pass_reports_on();

// Runs from the main loop after a wake-up from the period callback: passes
// the reports on, then sets the slider to the value waiting, if any.
void apply_pending_cc();
