// The control window: the "Glimmerbox" window with its pitch slider, and
// what the program does when the window or the display goes away.
#include "window.h"

#include "../tone/retune.h"
#include "ending.h"

#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include <initializer_list>

GtkWidget *slider = nullptr;

namespace {

GtkWidget *window = nullptr;

// The control window's own X window (the toolkit draws everything inside
// it into that one), for telling the errors that only mean it is gone: a
// request already on its way when another client destroyed it fails with
// BadWindow, and the toolkit would end the program for that.
XID our_window = 0;
XErrorHandler toolkit_error_handler = nullptr;

// Set by the first error that finds the window gone. Its DestroyNotify has
// come in by then (the server sent it before that error), but the toolkit
// has yet to read it, and the requests behind the failed one fail too on
// what they meant to make from the window (a pixmap to draw the slider in,
// then a picture of that pixmap): from then on no X error ends the program.
bool window_gone = false;

int on_x_error(Display *display, XErrorEvent *error) {
    bool gone = error->error_code == BadWindow || error->error_code == BadDrawable;
    if (gone && error->resourceid == our_window) window_gone = true;
    if (window_gone) return 0;
    return toolkit_error_handler ? toolkit_error_handler(display, error) : 0;
}

// Another client destroyed the window: it is taken down here, as a closed
// window is, before the toolkit finds it gone under its feet (it would warn
// of a window "unexpectedly destroyed").
GdkFilterReturn on_x_event(GdkXEvent *xevent, GdkEvent *, gpointer) {
    XEvent *event = static_cast<XEvent *>(xevent);
    if (event->type != DestroyNotify || !window || event->xdestroywindow.window != our_window)
        return GDK_FILTER_CONTINUE;
    // The toolkit's requests for what was inside it fail from now on, and
    // the program is on its way out: no X error ends it any more.
    gdk_error_trap_push();
    gtk_widget_destroy(window);
    window = nullptr;
    return GDK_FILTER_REMOVE;
}

// Ctrl+Q and Ctrl+W: the window closed as the window manager closes it, by
// a delete event, which the toolkit answers by destroying the window; the
// program then ends as it does on any closed window.
gboolean close_by_key(GtkAccelGroup *, GObject *, guint, GdkModifierType, gpointer) {
    if (!window) return TRUE;
    GdkEvent *event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(window->window));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
    return TRUE;
}

void add_closing_keys() {
    GtkAccelGroup *keys = gtk_accel_group_new();
    for (guint key : {GDK_KEY_q, GDK_KEY_w})
        gtk_accel_group_connect(keys, key, GDK_CONTROL_MASK, GtkAccelFlags(0),
                                g_cclosure_new(G_CALLBACK(close_by_key), nullptr, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(window), keys);
    g_object_unref(keys);
}

// What a screen reader says of the slider: what it is, and what its value
// means. Said once the main loop runs, ahead of everything else there, and
// so before any screen reader's question is answered (the accessibility
// bridge answers them from the main loop); the slider's accessible object,
// made here, is then no part of the window's start.
gboolean describe_slider(gpointer) {
    if (!window) return G_SOURCE_REMOVE;
    AtkObject *accessible = gtk_widget_get_accessible(slider);
    atk_object_set_name(accessible, "Pitch");
    atk_object_set_description(accessible, "The tone asked for is 262 Hz plus this value");
    return G_SOURCE_REMOVE;
}

// The icon installed with the program, found in the icon theme. Finding it
// reads the theme's whole index (hicolor's alone has some 3,800 lines) and,
// where the icon is installed, renders it at every size the theme has: a
// millisecond or more that the window's first showing and the joining of
// the server need not wait for. So it is set once the main loop runs, at
// its lowest priority, after the events and redraws waiting then; a
// window manager takes an icon that comes later as it takes one that came
// with the window.
gboolean set_icon(gpointer) {
    if (window) gtk_window_set_icon_name(GTK_WINDOW(window), "tunorak");
    return G_SOURCE_REMOVE;
}

// Xlib's handler for a lost display must not return: the program ends here.
int on_lost_display(Display *) { end_on_lost_display(); }

void watch_display() {
    toolkit_error_handler = XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_lost_display);
    our_window = GDK_WINDOW_XID(window->window);
    gdk_window_add_filter(nullptr, on_x_event, nullptr);
}

} // namespace

void build_window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Glimmerbox");
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 180);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    add_closing_keys();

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
    watch_display();
    g_idle_add_full(G_PRIORITY_HIGH, describe_slider, nullptr, nullptr);
    g_idle_add(set_icon, nullptr);
    // Send it to the display now: the program may end before the main loop
    // would have, on a bad command line or a missing server.
    gdk_flush();
}
