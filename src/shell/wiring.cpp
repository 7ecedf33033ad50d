// Wiring at start-up: the output to every physical playback port, and the
// MIDI input from the fourth output port in the server's list.
#include "wiring.h"

#include "../tone/process.h"
#include "ending.h"
#include "error_line.h"
#include "open_failure.h"
#include "output.h"
#include "server.h"

namespace {

bool connect_playback() {
    const char **ports =
        jack_get_ports(client, nullptr, nullptr, JackPortIsPhysical | JackPortIsInput);
    if (!ports) {
        error_text("Cannot find any physical playback ports\n");
        return false;
    }
    for (const char **port = ports; *port && !ending_begun(); ++port)
        if (jack_connect(client, jack_port_name(output_port), *port) != 0)
            error_text("cannot connect output ports\n");
    if (server_gone()) return false; // the list is left: no call may go into the library now
    jack_free(ports);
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
    jack_connect(a2j, ports[3], jack_port_name(input_port)); // refused or not, start-up goes on
}

// A client of its own makes the MIDI connection, so it is not one of the
// main client's own ports being connected and a server that refuses a
// client's connections of its own ports still allows it.
bool connect_midi_input() {
    jack_status_t status{};
    jack_client_t *a2j = jack_client_open("a2j", JackNullOption, &status);
    if (!a2j) {
        say_why_not_opened("a2j", status);
        return false;
    }
    if (ending_begun()) {
        if (!server_gone()) jack_client_close(a2j);
        return false;
    }
    const char **ports = jack_get_ports(a2j, nullptr, nullptr, JackPortIsOutput);
    if (!ports) {
        // Left open: closing a client the server may have dropped can hang.
        // "melody_mill" is the program's own wording, not a slip.
        error_text("Cannot find any input ports to connect melody_mill to\n");
        return false;
    }
    if (!ending_begun()) connect_fourth(a2j, ports);
    if (server_gone()) return false; // the list and the client are left as they are
    jack_free(ports);
    if (server_gone()) return false;
    // Its work is done and the connection outlives it. Closed now rather
    // than at teardown: closed there, right after the main client, it now
    // and then crashed in PipeWire's libjack (in the library's own thread).
    jack_client_close(a2j);
    return !ending_begun();
}

} // namespace

// Its libjack calls, in order, are rows of tests/faults/startup_calls.h: change both together.
bool wire_ports() { return connect_playback() && connect_midi_input(); }
