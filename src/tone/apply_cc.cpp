// GUI side of the hand-over: writes the queued report lines and moves the
// slider to the latest Control Change value.
#include "apply_cc.h"

#include "handover.h"

#include <cstdio>

namespace {

GtkRange *slider = nullptr;

} // namespace

void hand_over_slider(GtkRange *range) { slider = range; }

void write_reports() {
    Report report;
    while (take_report(&report)) {
        const char *title = report.kind == 0x90 ? "Note on" : "Missatge CC";
        printf("%s\n%d\n%d\n", title, report.num, report.valor);
    }
    fflush(stdout);
    uint32_t dropped = take_dropped();
    if (dropped > 0)
        fprintf(stderr, "%u Note On and Control Change reports dropped: output was too slow\n",
                dropped);
}

void apply_pending_cc() {
    // Take the value before writing the queue: its three lines were queued
    // before it was set, so they are written before the retune line.
    int value = take_pending_cc();
    write_reports();
    if (value >= 0 && slider) gtk_range_set_value(slider, value);
}
