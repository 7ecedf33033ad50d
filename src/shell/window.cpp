// The control window: the "Glimmerbox" window with its pitch slider.
#include "window.h"

#include "../tone/retune.h"

GtkWidget *slider = nullptr;

void build_window() {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Glimmerbox");
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 180);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget *fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);

    // Whole steps of 1 Hz, lowest pitch at the bottom, value shown on top.
    slider = gtk_vscale_new_with_range(0, 100, 1);
    gtk_scale_set_digits(GTK_SCALE(slider), 0);
    gtk_range_set_inverted(GTK_RANGE(slider), TRUE);
    gtk_scale_set_value_pos(GTK_SCALE(slider), GTK_POS_TOP);
    gtk_widget_set_size_request(slider, 50, 120);
    gtk_fixed_put(GTK_FIXED(fixed), slider, 130, 20);
    g_signal_connect(slider, "value_changed", G_CALLBACK(set_value), nullptr);

    gtk_widget_show(fixed);
    gtk_widget_show_all(window);
    // Send it to the display now: the program may end before the main loop
    // would have, on a bad command line or a missing server.
    gdk_flush();
}
