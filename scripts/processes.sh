# The processes the scripts start and stop: whether one still runs, waits
# and stops within bounds, a private Xvfb display, a private PipeWire
# daemon, and a JACK server's readiness. Sourced by the run, run-test,
# screenshot, package-test and private-pipewire scripts.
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

# Waits up to $2 seconds for process $1 to end.
ends_within() {
    local _
    for _ in $(seq $(($2 * 20))); do
        running "$1" || return 0
        sleep 0.05
    done
    ! running "$1"
}

# Waits up to $1 seconds for a command to succeed.
wait_until() {
    local seconds=$1 _
    shift
    for _ in $(seq $((seconds * 20))); do
        "$@" && return 0
        sleep 0.05
    done
    "$@"
}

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
    local numfile number='' _
    numfile=$(mktemp)
    start_in_own_group Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$numfile" >/dev/null 2>&1
    xvfb_pid=$last_pid
    started+=("$xvfb_pid")
    for _ in $(seq 200); do
        number=$(head -n 1 "$numfile")
        [ -n "$number" ] && break
        running "$xvfb_pid" || break
        sleep 0.05
    done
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

# Starts a private PipeWire daemon (scripts/private-pipewire, which see) in
# directory $1, with WirePlumber when $2 is --wireplumber, and exports what
# its clients need to join it. Its script's PID is added to started (it
# stops the daemon when stopped); pw_pid is the daemon's own. Fails when it
# is not set up within 30 seconds.
start_private_pipewire() {
    local dir=$1 script _
    script=$(dirname "${BASH_SOURCE[0]}")/private-pipewire
    mkdir -p "$dir"
    ${server_runner[@]+"${server_runner[@]}"} bash "$script" "$dir" ${2:+"$2"} >"$dir/pipewire.log" 2>&1 &
    started+=("$!")
    pw_pid=
    for _ in $(seq 300); do
        [ -f "$dir/ready" ] && break
        running "${started[-1]}" || break
        sleep 0.1
    done
    if [ ! -f "$dir/ready" ]; then
        echo "the private PipeWire daemon was not set up; it wrote:" >&2
        cat "$dir/pipewire.log" >&2
        return 1
    fi
    pw_pid=$(cat "$dir/ready")
    export XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/conf
    unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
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
