// Wiring at start-up: the output to every physical playback port, and the
// MIDI input from the fourth output port in the server's list.
#pragma once

// Makes the connections through the main client (`client`) and a second
// client of its own. False when start-up must end (the message is written by then): a
// list that did not come, a second client that could not be opened, the
// server gone, or a signal that asked for the ending (the wiring stops at
// its next call then, its second client closed).
bool wire_ports();
