// Wiring at start-up: the output to every physical playback port, and the
// MIDI input from the fourth output port in the server's list.
#include "wiring.h"

#include "../tone/process.h"
#include "error_line.h"
#include "open_failure.h"
#include "output.h"
#include "safety_exit.h"
#include "server.h"

namespace {

// Every call below is watched at start-up, with the line its failure
// brings where it has one.
const char NO_PLAYBACK[] = "Cannot find any physical playback ports\n";
const char NOT_CONNECTED[] = "cannot connect output ports\n";
// "melody_mill" is the program's own wording, not a slip.
const char NO_SOURCES[] = "Cannot find any input ports to connect melody_mill to\n";

const char *own_port_name(jack_port_t *port) {
    return watched(nullptr, [&] { return jack_port_name(port); });
}

void release(const char **ports) {
    watched(nullptr, [&] { jack_free(ports); });
}

bool connect_playback() {
    const char **ports = watched(NO_PLAYBACK, [] {
        return jack_get_ports(client, nullptr, nullptr, JackPortIsPhysical | JackPortIsInput);
    });
    if (!ports) {
        error_text(NO_PLAYBACK);
        return false;
    }
    for (const char **port = ports; *port && !ending_begun(); ++port) {
        const char *own = own_port_name(output_port);
        bool connected =
            watched(NOT_CONNECTED, [&] { return jack_connect(client, own, *port) == 0; });
        if (!connected) error_text(NOT_CONNECTED);
    }
    if (server_gone()) return false; // the list is left: no call may go into the library now
    release(ports);
    return !ending_begun();
}

// The fourth port, whatever its type or owner, is picked and connected; a
// shorter list has none.
void connect_fourth(jack_client_t *a2j, const char **ports) {
    int count = 0;
    while (count < 4 && ports[count])
        ++count;
    if (count < 4) return;
    output_line("%s\n", ports[3]);
    const char *own = own_port_name(input_port);
    watched(nullptr, [&] { jack_connect(a2j, ports[3], own); }); // refused or not, start-up goes on
}

// A client of its own makes the MIDI connection, so it is not one of the
// main client's own ports being connected and a server that refuses a
// client's connections of its own ports still allows it.
bool connect_midi_input() {
    jack_status_t status{};
    jack_client_t *a2j = watched(NOT_OPENED, LINE_AND_REASON,
                                 [&] { return jack_client_open("a2j", JackNullOption, &status); });
    if (!a2j) {
        say_why_not_opened("a2j", status);
        return false;
    }
    if (ending_begun()) {
        if (!server_gone()) jack_client_close(a2j);
        return false;
    }
    const char **ports = watched(
        NO_SOURCES, [&] { return jack_get_ports(a2j, nullptr, nullptr, JackPortIsOutput); });
    if (!ports) {
        // Left open: closing a client the server may have dropped can hang.
        error_text(NO_SOURCES);
        return false;
    }
    if (!ending_begun()) connect_fourth(a2j, ports);
    if (server_gone()) return false; // the list and the client are left as they are
    release(ports);
    if (server_gone()) return false;
    // Its work is done and the connection outlives it. Closed now rather
    // than at teardown: closed there, right after the main client, it now
    // and then crashed in PipeWire's libjack (in the library's own thread).
    watched(nullptr, [&] { jack_client_close(a2j); });
    return !ending_begun();
}

} // namespace

// Its libjack calls, in order, are rows of tests/faults/startup_calls.h: change both together.
bool wire_ports() { return connect_playback() && connect_midi_input(); }
