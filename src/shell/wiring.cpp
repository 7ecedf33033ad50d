// Wiring at start-up: the output to every physical playback port, and the
// MIDI input from the fourth output port in the server's list.
#include "wiring.h"

#include "../tone/process.h"
#include "server.h"

#include <cstdio>

namespace {

// Connects the MIDI input. A client of its own makes the connection, so it
// is not one of the main client's own ports being connected and a server
// that refuses a client's connections of its own ports still allows it.
// Open only while start-up wires the ports, or until a failure ends it.
jack_client_t *a2j = nullptr;

void connect_playback() {
    const char **ports =
        jack_get_ports(client, nullptr, nullptr, JackPortIsPhysical | JackPortIsInput);
    if (!ports) {
        fputs("Cannot find any physical playback ports\n", stderr);
        end_program(1);
    }
    for (const char **port = ports; *port; ++port)
        if (jack_connect(client, jack_port_name(output_port), *port) != 0)
            fputs("cannot connect output ports\n", stderr);
    jack_free(ports);
}

void connect_midi_input() {
    a2j = jack_client_open("a2j", JackNullOption, nullptr);
    if (!a2j) {
        fputs("jack server not running?\n", stderr);
        end_program(1);
    }
    const char **ports = jack_get_ports(a2j, nullptr, nullptr, JackPortIsOutput);
    if (!ports) {
        fputs("Cannot find any input ports to connect melody_mill to\n", stderr);
        end_program(1);
    }
    // The fourth port, whatever its type or owner; a shorter list has none.
    int count = 0;
    while (count < 4 && ports[count])
        ++count;
    if (count == 4) {
        printf("%s\n", ports[3]);
        fflush(stdout);
        jack_connect(a2j, ports[3], jack_port_name(input_port)); // refused or not, start-up goes on
    }
    jack_free(ports);
}

} // namespace

void wire_ports() {
    connect_playback();
    connect_midi_input();
    // Its work is done and the connection outlives it. Closed now rather
    // than at teardown: closed there, right after the main client, it now
    // and then crashed in PipeWire's libjack (in the library's own thread).
    close_wiring_client();
}

void close_wiring_client() {
    if (a2j) jack_client_close(a2j);
    a2j = nullptr;
}
