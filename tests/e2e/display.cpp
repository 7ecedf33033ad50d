// The tests' private X display, and what they do on it: find the program's
// window, close it as a window manager does, type with xdotool, hold the
// display to themselves.
#include "display.h"

#include "child.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Holds -1 while no shared display runs. Only start_display sets it, so a display from
// start_private_display is left to its caller to stop by the pid it is given.
pid_t xvfb_pid = -1;

// Starts an Xvfb of its own and returns its display name (":N"), or
// aborts the tests when none starts.
std::string launch_xvfb(pid_t &pid) {
    // Xvfb picks a free display number itself and writes it to this pipe (-displayfd) once it is
    // ready, so reading the number also waits for the server to start.
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // gone with the tests, should they die
        close(fds[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "640x480x24", "-noreset", static_cast<char *>(nullptr));
        // _exit leaves the stdio buffers and exit handlers copied from the tests alone. It also
        // closes the child's write end, which the parent reads as an end of file with no number.
        _exit(127);
    }
    // The parent's copy of the write end has to go first: with it open, the read below would never
    // see end of file when Xvfb fails to start.
    close(fds[1]);
    std::string number;
    char ch;
    // "99" and a newline give ":99".
    while (read(fds[0], &ch, 1) == 1 && ch != '\n')
        number += ch;
    close(fds[0]);
    if (number.empty()) {
        fprintf(stderr, "Xvfb did not start\n");
        abort();
    }
    return ":" + number;
}

} // namespace

void start_display() { setenv("DISPLAY", launch_xvfb(xvfb_pid).c_str(), 1); }

PrivateDisplay start_private_display() {
    PrivateDisplay d;
    d.name = launch_xvfb(d.pid);
    return d;
}

void stop_display() {
    if (xvfb_pid <= 0) return;
    end_and_reap(xvfb_pid, SIGTERM, xvfb_pid);
    xvfb_pid = -1;
}

namespace {

// A window whose program has ended: the X server destroys a client's
// windows only once it has read the client's end, so on a loaded machine
// the window of the program a test ran before may still be there.
bool window_of_ended_program(Display *d, Window w) {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char *data = nullptr;
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    // A window without the property still yields Success but leaves data null, hence both tests.
    // Such a window counts as a living program's.
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        !data)
        return false;
    // Xlib hands over format 32 items as an array of long, even where long has 64 bits.
    long pid = count == 1 && format == 32 ? *reinterpret_cast<long *>(data) : 0;
    XFree(data);
    // Signal 0 only probes for the process. Failing with EPERM means that it exists, so ESRCH
    // alone counts as ended.
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Searches depth first and returns the first window with exactly this title, or 0. A window of an
// ended program is skipped together with everything below it.
Window find_named(Display *d, Window w, const char *title) {
    if (window_of_ended_program(d, w)) return 0;
    char *name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool same = std::strcmp(name, title) == 0;
        XFree(name);
        if (same) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i)
            found = find_named(d, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

} // namespace

unsigned long find_window(const char *title, std::chrono::milliseconds timeout) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return 0;
    auto deadline = Clock::now() + timeout;
    Window w = 0;
    // The search comes before the clock is looked at, so a timeout of 0ms still looks once.
    while (!(w = find_named(d, DefaultRootWindow(d), title)) && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    XCloseDisplay(d);
    return w;
}

namespace {

void send_close(Display *d, unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(d, window, False, NoEventMask, &e);
}

// Requests on one connection are served in order, so what the caller queued before this takes
// effect while the grab still holds. Clearing the pointer turns a later release through the same
// HeldDisplay into a no-op.
void release(HeldDisplay &held) {
    Display *d = static_cast<Display *>(held.display);
    XUngrabServer(d);
    XSync(d, False);
    XCloseDisplay(d);
    held.display = nullptr;
}

} // namespace

void close_window(unsigned long window) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return;
    send_close(d, window);
    XFlush(d);
    XCloseDisplay(d);
}

int xdotool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = spawn(argv);
    // windowfocus --sync waits until the focus has moved, which may never happen, so the wait is
    // bounded here.
    if (!wait_exit(c, 10s)) stop(c, SIGKILL);
    return exit_code(c);
}

bool press_keys(unsigned long window, const std::vector<std::string> &keys) {
    // The key command below names no window and types into whichever has the focus, so the focus
    // must be settled first.
    if (xdotool({"windowfocus", "--sync", std::to_string(window)}) != 0) {
        fprintf(stderr, "xdotool could not focus window %lu\n", window);
        return false;
    }
    std::vector<std::string> args = {"key", "--clearmodifiers"};
    args.insert(args.end(), keys.begin(), keys.end());
    if (xdotool(args) == 0) return true;
    fprintf(stderr, "xdotool could not press the keys in window %lu\n", window);
    return false;
}

HeldDisplay hold_display() {
    HeldDisplay held;
    Display *d = XOpenDisplay(nullptr);
    if (!d) return held;
    XGrabServer(d);
    // XGrabServer is only queued by Xlib. The round trip makes sure that the grab is in force when
    // this returns.
    XSync(d, False);
    held.display = d;
    return held;
}

void destroy_and_release(HeldDisplay &held, unsigned long window) {
    if (!held.display) return;
    XDestroyWindow(static_cast<Display *>(held.display), window);
    release(held);
}

void close_and_release(HeldDisplay &held, unsigned long window) {
    if (!held.display) return;
    send_close(static_cast<Display *>(held.display), window);
    release(held);
}
