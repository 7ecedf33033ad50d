// The control window: the "Glimmerbox" window with its pitch slider.
#pragma once

#include <gtk/gtk.h>

extern GtkWidget *slider; // the vertical pitch scale, 0 to 100

// Builds and shows the window; closing it ends the main loop.
void build_window();
