// Wiring at start-up: the output to every physical playback port, and the
// MIDI input from the fourth output port in the server's list.
#pragma once

// Makes the connections; ends the program on the failures that stop it.
void wire_ports();

// Closes the second client, if one is still open (when a failure ends the
// program during the wiring).
void close_wiring_client();
