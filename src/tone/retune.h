// Retuning from the slider: the tuning state and the slider's handler.
#pragma once

#include <atomic>
#include <cstdint>

#include <gtk/gtk.h>

extern int32_t tone;             // hertz, 262 to 362 once the slider has been read
extern std::atomic<uint32_t> sr; // the server's sample rate, set by the server's reports

// The slider's "value_changed" handler: reports the new tone and publishes
// its table. GUI thread only.
void set_value(GtkRange *slider, gpointer);
