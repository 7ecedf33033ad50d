// Retuning from the slider: the tuning state and the slider's handler.
#include "retune.h"

#include "table_swap.h"
#include "tone_table.h"

int32_t tone = 262;
std::atomic<uint32_t> sr{0};

void set_value(GtkRange *slider, gpointer) {
    tone = tone_for_value(gtk_range_get_value(slider));
    // Through the print handler the program installs: queued for the writer
    // thread, so a standard output nobody reads never holds the slider.
    g_print("el valor és %i\n", tone);
    ToneTable *table = build_cycle(sr.load(), tone);
    if (!table) {
        // The previous table plays on; nothing half-built is published.
        // Through the error handler the program installs: a bounded write,
        // so a standard error nobody reads never holds the slider either.
        g_printerr("memory allocation failed\n");
        return;
    }
    publish_table(table);
}
