# Whether a PipeWire daemon's socket is there to join, by the rule the
# program and its launcher use (src/common/pipewire_socket.cpp; a unit test
# holds the two to one table of cases). Sourced by the run script.
# shellcheck shell=bash

# Prints the socket a PipeWire client connects to and succeeds when it is
# there and a socket: PIPEWIRE_REMOTE (a path, or a name in the runtime
# directory), else pipewire-0, in PIPEWIRE_RUNTIME_DIR or else
# XDG_RUNTIME_DIR (an empty variable counts as unset).
pipewire_socket() {
    local socket=${PIPEWIRE_REMOTE:-pipewire-0} dir=${PIPEWIRE_RUNTIME_DIR:-${XDG_RUNTIME_DIR:-}}
    case $socket in
    /*) ;;
    *)
        [ -n "$dir" ] || return 1
        socket=$dir/$socket
        ;;
    esac
    [ -S "$socket" ] && echo "$socket"
}
