// The tests' private X display, and what they do on it: find the program's
// window, close it as a window manager does, type with xdotool, hold the
// display to themselves.
#pragma once

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// A private Xvfb display for the whole test binary; DISPLAY is set to it.
void start_display();
void stop_display();
// Another Xvfb, for a test of its own to kill; stopped by PID.
struct PrivateDisplay {
    int pid = -1;
    std::string name; // ":N"
};
PrivateDisplay start_private_display();
// The program's top-level window on the display, or 0.
unsigned long find_window(const char *title, std::chrono::milliseconds timeout = 20s);
// Asks the window to close, as a window manager does (WM_DELETE_WINDOW).
void close_window(unsigned long window);
// Runs xdotool with the given arguments; returns its exit status.
int xdotool(const std::vector<std::string> &args);
// Gives the window the keyboard's focus, waiting until it has it, and
// presses these keys there, modifiers cleared: true once xdotool has done
// both (else it says on standard error which it could not).
bool press_keys(unsigned long window, const std::vector<std::string> &keys);

// The display held by the test alone (a server grab): the requests of every
// other client wait, unserved, until the test lets go.
struct HeldDisplay {
    void *display = nullptr; // the test's own connection
};
HeldDisplay hold_display();
// Destroys the window, then lets the display go: the requests held are
// served after the destruction, and fail where they meant the window.
void destroy_and_release(HeldDisplay &held, unsigned long window);
// Asks the window to close, as a window manager does, then lets the
// display go: the program finds the request first once it reads again.
void close_and_release(HeldDisplay &held, unsigned long window);
