// The control window: the "Glimmerbox" window with its pitch slider, and
// what the program does when the window or the display goes away.
#pragma once

#include <gtk/gtk.h>

extern GtkWidget *slider; // the vertical pitch scale, 0 to 100

// Main thread, before the main loop: builds and shows the window, and sets
// its icon once the main loop runs. Closing it (by the window manager, or with
// Ctrl+Q or Ctrl+W) ends the main loop, and so does its destruction by
// another client of the display. A display that goes away ends the
// program.
void build_window();
