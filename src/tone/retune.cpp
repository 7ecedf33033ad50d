// Retuning from the slider: the tuning state and the slider's handler.
#include "retune.h"

#include "table_swap.h"
#include "tone_table.h"

#include <cstdio>

int32_t tone = 262;
std::atomic<uint32_t> sr{0};

void set_value(GtkRange *slider, gpointer) {
    tone = tone_for_value(gtk_range_get_value(slider));
    g_print("el valor és %i\n", tone);
    ToneTable *table = build_cycle(sr.load(), tone);
    if (!table) {
        // The previous table plays on; nothing half-built is published.
        fputs("memory allocation failed\n", stderr);
        return;
    }
    publish_table(table);
}
