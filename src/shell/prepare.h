// Start-up work that needs neither the display nor the server, done on a
// helper thread while the toolkit connects to the display.
#pragma once

// Starts the helper: it loads the font configuration (the slider's value is
// the first text drawn, and loading it is the slowest part of building the
// window) and creates the report queue.
void begin_preparing();
// Waits for the helper. False when the report queue could not be created.
bool end_preparing();
