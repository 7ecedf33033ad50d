// Asks an X window to close as a window manager does: WM_DELETE_WINDOW.
#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>

// Exits 0 once the request is sent, without waiting for the window to close; 2 means wrong usage,
// 1 no display or a failed send.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: close-window WINDOW_ID\n");
        return 2;
    }
    Display *d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "close-window: cannot open the display\n");
        return 1;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    // Base 0 takes decimal or 0x-prefixed hex: 0x1a and 26 name the same window.
    e.xclient.window = std::strtoul(argv[1], nullptr, 0);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty mask the event goes to the client that created the window.
    Status sent = XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    // Closing also flushes the queued event to the server.
    XCloseDisplay(d);
    return sent ? 0 : 1;
}
