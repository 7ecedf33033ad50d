// Why a client could not be opened, said on standard error in plain words.
#pragma once

#include <jack/jack.h>

// The program's own line for a client that could not be opened; the start-up
// watch writes it too, for an open that never came back.
inline constexpr const char NOT_OPENED[] = "jack server not running?\n";

// Writes "jack server not running?", the program's own line, then one line
// with the reason the library gave in `status` for the client `name`. Never
// waits long on a standard error nobody reads.
void say_why_not_opened(const char *name, jack_status_t status);
