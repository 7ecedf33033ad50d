// Whether a PipeWire daemon serves here: its socket, found as PipeWire's own clients find it.
#pragma once

#include <string>

// The socket a PipeWire client connects to, when it is there:
// PIPEWIRE_REMOTE (a path, or a name in the runtime directory), else
// pipewire-0, in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR. Empty when there
// is no socket there.
std::string pipewire_socket();

// Whether that socket is there.
bool pipewire_socket_present();
