// The control window: the "Glimmerbox" window with its pitch slider, and
// what the program does when the window or the display goes away.
#pragma once

#include <gtk/gtk.h>

extern GtkWidget *slider; // the vertical pitch scale, 0 to 100

// Builds and shows the window; closing it (by the window manager, or with
// Ctrl+Q or Ctrl+W) ends the main loop, and so does its destruction by
// another client of the display. A display that goes away ends the
// program.
void build_window();
