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

// Every call below is watched at start-up, with the line its failure
// brings where it has one.
const char NO_PLAYBACK[] = "Cannot find any physical playback ports\n";
const char NOT_CONNECTED[] = "cannot connect output ports\n";
// "melody_mill" is the program's own wording, not a slip.
const char NO_SOURCES[] = "Cannot find any input ports to connect melody_mill to\n";

const char *own_port_name(jack_port_t *port) {
    watch_call(nullptr);
    const char *name = jack_port_name(port);
    call_returned();
    return name;
}

void release(const char **ports) {
    watch_call(nullptr);
    jack_free(ports);
    call_returned();
}

bool connect_playback() {
    watch_call(NO_PLAYBACK);
    const char **ports =
        jack_get_ports(client, nullptr, nullptr, JackPortIsPhysical | JackPortIsInput);
    call_returned();
    if (!ports) {
        error_text(NO_PLAYBACK);
        return false;
    }
    for (const char **port = ports; *port && !ending_begun(); ++port) {
        const char *own = own_port_name(output_port);
        watch_call(NOT_CONNECTED);
        bool connected = jack_connect(client, own, *port) == 0;
        call_returned();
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
    watch_call(nullptr);
    jack_connect(a2j, ports[3], own); // refused or not, start-up goes on
    call_returned();
}

// A client of its own makes the MIDI connection, so it is not one of the
// main client's own ports being connected and a server that refuses a
// client's connections of its own ports still allows it.
bool connect_midi_input() {
    jack_status_t status{};
    watch_call(NOT_OPENED, true);
    jack_client_t *a2j = jack_client_open("a2j", JackNullOption, &status);
    call_returned();
    if (!a2j) {
        say_why_not_opened("a2j", status);
        return false;
    }
    if (ending_begun()) {
        if (!server_gone()) jack_client_close(a2j);
        return false;
    }
    watch_call(NO_SOURCES);
    const char **ports = jack_get_ports(a2j, nullptr, nullptr, JackPortIsOutput);
    call_returned();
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
    watch_call(nullptr);
    jack_client_close(a2j);
    call_returned();
    return !ending_begun();
}

} // namespace

// Its libjack calls, in order, are rows of tests/faults/startup_calls.h: change both together.
bool wire_ports() { return connect_playback() && connect_midi_input(); }
