# The checks of a test script: each passes or fails with a line saying
# which, and the script's last line counts them. Sourced by the
# package-test and run-test scripts.
# shellcheck shell=bash

passes=0 failures=0

check() { # description, command...
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
        passes=$((passes + 1))
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}

# Runs a command with its output shown only when it fails.
quiet() {
    local out status=0
    out=$("$@" 2>&1) || status=$?
    [ "$status" -eq 0 ] || printf '%s\n' "$out"
    return "$status"
}

# The closing line, and the script's status: 0 when every check passed.
checks_done() { # what was checked
    echo "$1: $passes passed, $failures failed"
    [ "$failures" -eq 0 ]
}
