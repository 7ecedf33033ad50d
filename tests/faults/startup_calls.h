// The one table of the program's start-up calls, in the order it makes them,
// and of every other libjack function it uses: what the fault injector
// counts (a wrapped call with no row here aborts it), where the server-gone
// test kills the server, where the start-up signal test raises its signals,
// and every call count another test names (the teardown's close, the last
// port registration) are read from here, and which calls the start-up
// watch bounds, where the held-call and slow-start tests hold them. StartupCalls tests that the
// program makes exactly these calls and imports no libjack function this
// file does not name. A call added to or moved in the program's start-up
// (join_server in src/shell/main.cpp and server.cpp, wire_ports in
// src/shell/wiring.cpp) is added or moved here.
#pragma once

#include "../../src/shell/safety_exit.h" // STARTUP_CALL_BOUND_SECONDS

#include <cstddef>
#include <string>

// How far start-up has come at a call, and so what a server gone there
// leaves behind.
enum StartupStage {
    NO_CLIENT,    // no client asked for yet
    NOT_JOINED,   // the main client asked for: "jack server not running?" and why come last
    JOINED,       // a client, and maybe the rate line
    RATE_WRITTEN, // the "engine sample rate:" line written
    PICKED,       // the picked MIDI source's name written too
};

struct StartupCall {
    const char *call; // the function the program calls (the injector's counter)
    int nth;          // its how-manieth call, counted from the program's start
    StartupStage stage;
    // A message of the program's own that the call's failure brings, or
    // null where what fails first is the library's to say.
    const char *message;
    // The server-gone test kills the server right before this call; the
    // calls it leaves out make no request of the server (the toolkit's
    // start, the error reporter, a port's name), so that a kill right
    // before them is one before the next call.
    bool kill_point;
    // The program's start-up watch bounds the call: held for good, it ends
    // the program with status 1 and the message (or, after an open or where
    // there is none, a line saying the server did not answer in time). Every
    // call into the library until the main loop runs is watched.
    bool watched;
    // What the watch writes for the call, held: the step's own line, or
    // null for none; after an open, and where there is none, the reason
    // (watch_reason()) follows.
    const char *held_line;
};

// The reason the program's watch gives for a call that did not come back
// within its bound (STARTUP_CALL_BOUND_SECONDS, the program's own).
inline std::string watch_reason() {
    return "the server did not answer within " + std::to_string(STARTUP_CALL_BOUND_SECONDS) +
           " seconds\n";
}

// With a server of two playback ports and four output ports or more ahead of
// the program's own, so that every connection is tried.
inline constexpr StartupCall STARTUP_CALLS[] = {
    {"gtk_init", 1, NO_CLIENT, nullptr, false, false, nullptr},
    // The main client, its callbacks (the shutdown callback first) and ports.
    {"jack_set_error_function", 1, NO_CLIENT, nullptr, false, true, nullptr},
    {"jack_client_open", 1, NOT_JOINED, "jack server not running?\n", true, true,
     "jack server not running?\n"},
    {"jack_on_shutdown", 1, JOINED, nullptr, true, true, nullptr},
    {"jack_set_process_callback", 1, JOINED, nullptr, true, true, nullptr},
    {"jack_set_sample_rate_callback", 1, JOINED, nullptr, true, true, nullptr},
    {"jack_get_sample_rate", 1, JOINED, nullptr, true, true, nullptr},
    {"jack_port_register", 1, RATE_WRITTEN, "cannot register port \"output\"\n", true, true,
     "cannot register port \"output\"\n"},
    {"jack_port_register", 2, RATE_WRITTEN, "cannot register port \"in\"\n", true, true,
     "cannot register port \"in\"\n"},
    {"jack_activate", 1, RATE_WRITTEN, "cannot activate client", true, true,
     "cannot activate client"},
    // The wiring: the playback connections through the main client.
    {"jack_get_ports", 1, RATE_WRITTEN, nullptr, true, true,
     "Cannot find any physical playback ports\n"},
    {"jack_port_name", 1, RATE_WRITTEN, nullptr, false, true, nullptr},
    {"jack_connect", 1, RATE_WRITTEN, nullptr, true, true, "cannot connect output ports\n"},
    {"jack_port_name", 2, RATE_WRITTEN, nullptr, false, true, nullptr},
    {"jack_connect", 2, RATE_WRITTEN, nullptr, true, true, "cannot connect output ports\n"},
    {"jack_free", 1, RATE_WRITTEN, nullptr, true, true, nullptr},
    // The wiring client and the MIDI connection. A server killed right
    // before this open is gone for good when it is made (the main client
    // has heard of it): the library says there is none, and the program
    // says so in plain words.
    {"jack_client_open", 2, RATE_WRITTEN, "jack server not running?\n", true, true,
     "jack server not running?\n"},
    {"jack_get_ports", 2, RATE_WRITTEN, nullptr, true, true,
     "Cannot find any input ports to connect melody_mill to\n"},
    {"jack_port_name", 3, PICKED, nullptr, false, true, nullptr},
    {"jack_connect", 3, PICKED, nullptr, true, true, nullptr},
    {"jack_free", 2, PICKED, nullptr, true, true, nullptr},
    {"jack_client_close", 1, PICKED, nullptr, true, true, nullptr},
    // The main loop.
    {"gtk_main", 1, PICKED, nullptr, true, false, nullptr},
};

// The calls the injector wraps beyond those of start-up.
inline constexpr const char *LATER_CALLS[] = {
    "jack_client_close", // the teardown's close of the main client
    "retune_line",       // g_print of a retune's "el valor és" line
};

// The libjack functions the program uses outside start-up: the period
// callback's, the hand-over queues' ring buffers, the teardown's close, and
// the longest name a client may have, asked only once an open has failed,
// and under a session manager the name the client took, for the open's
// answer.
inline constexpr const char *OTHER_LIBJACK_FUNCTIONS[] = {
    "jack_port_get_buffer",
    "jack_midi_get_event_count",
    "jack_midi_event_get",
    "jack_last_frame_time",
    "jack_ringbuffer_create",
    "jack_ringbuffer_free",
    "jack_ringbuffer_get_write_vector",
    "jack_ringbuffer_mlock",
    "jack_ringbuffer_read",
    "jack_ringbuffer_read_space",
    "jack_ringbuffer_write",
    "jack_ringbuffer_write_advance",
    "jack_ringbuffer_write_space",
    "jack_client_close",
    "jack_client_name_size",
    "jack_get_client_name",
};

constexpr bool same_name(const char *a, const char *b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// How many times start-up calls `name`.
constexpr int startup_count(const char *name) {
    int n = 0;
    for (const StartupCall &c : STARTUP_CALLS)
        n += same_name(c.call, name);
    return n;
}

// The row of the n-th call of `name`; its call is null where there is none.
constexpr StartupCall startup_row(const char *name, int nth) {
    for (const StartupCall &c : STARTUP_CALLS)
        if (same_name(c.call, name) && c.nth == nth) return c;
    return StartupCall{};
}

// The teardown's close of the main client: the close after start-up's own
// (the wiring client's).
constexpr int teardown_close_nth() { return startup_count("jack_client_close") + 1; }

// The last row of start-up that calls `name`, as the call of the step it
// ends (the MIDI port's registration, the last before the first table).
constexpr StartupCall last_startup_call(const char *name) {
    StartupCall last{};
    for (const StartupCall &c : STARTUP_CALLS)
        if (same_name(c.call, name)) last = c;
    return last;
}
