# The processes the scripts start and stop: whether one still runs, waits
# and stops within bounds, a private Xvfb display, a private server (jackd
# or PipeWire) and what PipeWire's graph shows of a client, and a JACK
# server's readiness, and the competing load. Sourced by the run,
# run-test, screenshot, package-test, private-jackd, private-pipewire and
# repeat-tests scripts.
# shellcheck shell=bash

# What a script started, in order; stop_started stops it in reverse.
started=()

# Whether a process is still there and not only waiting to be reaped.
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat:0:1}" != Z ]
}

# Waits up to $1 seconds for a command to succeed; with "--while PID"
# after the seconds, gives up as soon as that process has ended.
wait_until() {
    local seconds=$1 pid='' _
    shift
    if [ "$1" = --while ]; then
        pid=$2
        shift 2
    fi
    for _ in $(seq $((seconds * 20))); do
        "$@" && return 0
        [ -z "$pid" ] || running "$pid" || break
        sleep 0.05
    done
    "$@"
}

not_running() { ! running "$1"; }

# Waits up to $2 seconds for process $1 to end.
ends_within() { wait_until "$2" not_running "$1"; }

# Stops one process the script started: SIGTERM, then SIGKILL after five
# seconds, so that one stuck on its way out cannot hold the script; and
# reaps it.
stop_pid() {
    local pid=$1
    kill "$pid" 2>/dev/null || return 0
    ends_within "$pid" 5 || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Stops what the script started, the last first.
stop_started() {
    local i
    for ((i = ${#started[@]} - 1; i >= 0; i--)); do
        stop_pid "${started[i]}"
    done
    started=()
}

# Starts a command in the background, in a process group of its own, and
# sets last_pid to its PID. Job control is on only for that start: it gives
# the command its own group, out of reach of an interrupt the terminal sends
# to the script's group (the script then stops its processes in order), and
# the command does not start with SIGINT and SIGQUIT ignored, as the shell
# otherwise has them for a background command.
start_in_own_group() {
    set -m
    "$@" &
    last_pid=$!
    set +m
}

# Starts a private Xvfb display and exports DISPLAY for it; xvfb_pid is its
# PID, also added to started. Fails when no display is up within ten
# seconds. -displayfd has the server pick a free display number itself, so
# that several scripts at once cannot race for one.
start_xvfb() {
    local numfile number
    numfile=$(mktemp)
    start_in_own_group Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$numfile" >/dev/null 2>&1
    xvfb_pid=$last_pid
    started+=("$xvfb_pid")
    wait_until 10 --while "$xvfb_pid" test -s "$numfile" || true
    number=$(head -n 1 "$numfile")
    rm -f "$numfile"
    if [ -z "$number" ]; then
        echo "Xvfb did not start" >&2
        return 1
    fi
    export DISPLAY=":$number"
}

# What a private server's script is started under, when not as it is: a
# command that runs its arguments (such as without_systemd).
server_runner=()

# Runs a command as this user where no systemd is to be seen, as in a
# container or a bare root: in a mount namespace of its own with an empty
# tmpfs over /run/systemd (where logind's seats are), when there is one.
# Needs root, or sudo; the command keeps the PID this function is started
# with as root, so that stopping that PID stops it.
without_systemd() {
    local sudo=() as_user=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
        as_user=(setpriv --reuid "$(id -u)" --regid "$(id -g)" --init-groups)
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    "${sudo[@]}" unshare -m --propagation private sh -c \
        '[ ! -d /run/systemd ] || mount -t tmpfs -o mode=755 none /run/systemd || exit 1; exec "$@"' \
        sh ${as_user[@]+"${as_user[@]}"} "$@"
}

# Starts a private server in directory $2 and has what this script starts
# next join it: start_private_server jackd DIR [OPTION...], a dummy jackd
# (scripts/private-jackd, which see) under JACK_DEFAULT_SERVER's name, or
# start_private_server pipewire DIR [--wireplumber], a PipeWire daemon
# (scripts/private-pipewire, which see), whose directories it exports. Its
# script's PID is added to started (stopping the script stops the server);
# server_pid is the server's own. The script's messages and the server's go
# to DIR/server.log. Fails, showing them, when the server is not set up
# within 30 seconds.
start_private_server() {
    local kind=$1 dir=$2 script
    script=$(dirname "${BASH_SOURCE[0]}")/private-$kind
    mkdir -p "$dir"
    rm -f "$dir/ready"
    # The jack-ready that build_jack_ready built, when it did.
    TUNORAK_JACK_READY=${TUNORAK_JACK_READY:-${jack_ready:-}} \
        ${server_runner[@]+"${server_runner[@]}"} bash "$script" "$dir" "${@:3}" >"$dir/server.log" 2>&1 &
    started+=("$!")
    server_pid=
    if ! wait_until 30 --while "${started[-1]}" test -f "$dir/ready"; then
        echo "the private $kind was not set up; it wrote:" >&2
        cat "$dir/server.log" >&2
        return 1
    fi
    # shellcheck disable=SC2034 # for the caller
    server_pid=$(cat "$dir/ready")
    if [ "$kind" = pipewire ]; then
        export XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/conf
        unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
    fi
}

# What PipeWire's graph shows of a JACK client (greps in a pipe read to the
# end: one that stopped at the first match would fail the pipe, by
# SIGPIPE, under pipefail).

# Whether JACK port $1 is linked to both channels of the private daemon's
# sink, in PipeWire's own names.
linked_to_sink() {
    local links
    links=$(pw-link -l 2>/dev/null) || return 1
    links=$(printf '%s\n' "$links" | grep -A 2 -x "$1") || return 1
    grep -qx '  |-> dummy-sink:playback_FL' <<<"$links" && grep -qx '  |-> dummy-sink:playback_FR' <<<"$links"
}

# Whether process $1 is a client of the daemon, as PipeWire knows its
# clients: by their process IDs.
pipewire_client() { pw-dump 2>/dev/null | grep "\"application.process.id\": $1,\?\$" >/dev/null; }

# Builds scripts/competing-load.cpp into directory $2 for the tree at $1
# (again only when a source is newer), and sets competing_load to its path.
build_competing_load() {
    local top=$1 dir=$2
    competing_load=$dir/competing-load
    mkdir -p "$dir"
    [ "$competing_load" -nt "$top/scripts/competing-load.cpp" ] &&
        [ "$competing_load" -nt "$top/bench/competing_load.h" ] && return 0
    g++ -O2 -Wall -Wextra -pthread -o "$competing_load" "$top/scripts/competing-load.cpp"
}

# Builds scripts/jack-ready.cpp into directory $2 for the tree at $1 (again
# only when the source is newer), and sets jack_ready to its path. It stands
# in for JACK's example clients, which not every release installs with the
# server.
build_jack_ready() {
    local top=$1 dir=$2
    jack_ready=$dir/jack-ready
    mkdir -p "$dir"
    [ "$jack_ready" -nt "$top/scripts/jack-ready.cpp" ] && return 0
    # shellcheck disable=SC2046 # pkg-config's flags are meant to be split
    g++ -O2 -Wall -Wextra -o "$jack_ready" "$top/scripts/jack-ready.cpp" $(pkg-config --cflags --libs jack)
}
