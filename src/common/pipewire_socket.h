// Whether a PipeWire daemon's socket is there for this process to join.
#pragma once

// True when the socket a PipeWire client connects to exists and is a
// socket: PIPEWIRE_REMOTE (a path, or a name in the runtime directory),
// else pipewire-0, in PIPEWIRE_RUNTIME_DIR or else XDG_RUNTIME_DIR (an
// empty variable counts as unset). scripts/pipewire-socket.sh holds the
// same rule for the scripts. Any thread; allocates nothing. Asked by the
// program after an open that failed, and by the launcher before it starts
// the program.
bool pipewire_socket_present();
