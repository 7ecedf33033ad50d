// GUI side of the hand-over: writes the queued report lines and moves the
// slider to the latest Control Change value.
#pragma once

#include <gtk/gtk.h>

// The slider that Control Change values move; set once the window is built.
void hand_over_slider(GtkRange *range);

// Writes the report lines queued so far, flushes them, and reports on
// standard error how many were dropped when the queue was full.
void write_reports();

// Runs from the main loop after a wake-up from the period callback.
void apply_pending_cc();
