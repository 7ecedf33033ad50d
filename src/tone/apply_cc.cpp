// GUI side of the hand-over: passes the queued reports on and moves the
// slider to the latest Control Change value.
#include "apply_cc.h"

namespace {

GtkRange *slider = nullptr;
ReportSink sink{nullptr, nullptr};

void forget_slider(GtkRange *, gpointer) { slider = nullptr; }

} // namespace

void hand_over_slider(GtkRange *range) {
    slider = range;
    // Destroyed with its window, it is left alone: a value can still wait
    // in the turn of the main loop that closed the window.
    if (range) g_signal_connect(range, "destroy", G_CALLBACK(forget_slider), nullptr);
}

void hand_over_reports(ReportSink reports) { sink = reports; }

void pass_reports_on() {
    Report report;
    while (take_report(&report))
        if (sink.report) sink.report(report);
    uint32_t dropped = take_dropped();
    if (dropped > 0 && sink.dropped) sink.dropped(dropped);
}

void apply_pending_cc() {
    // Take the value before the reports: its three lines were queued before
    // it was set, so they go out before the retune line it brings.
    int value = take_pending_cc();
    pass_reports_on();
    if (value >= 0 && slider) gtk_range_set_value(slider, value);
}
