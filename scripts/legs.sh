# The rule for a leg of the tests that this machine cannot run (the JACK1
# chroot, another Debian release, netjack2's namespaces without root): it
# says why and ends with status 77, which the test command and CI take as
# "not run here" and list at their end; under CI=true every leg is
# required, so the reason fails the run instead. Sourced by the test and CI
# scripts and scripts/chroot.sh.
# shellcheck shell=bash

# Ends a leg that cannot run here: the reason goes to standard error and to
# the file TUNORAK_NOT_RUN names, when it names one, and the status is 77
# (1 under CI=true).
cannot_run() { # leg, reason
    if [ "${CI:-}" = true ]; then
        echo "$1: cannot run here, and CI requires it: $2" >&2
        exit 1
    fi
    echo "$1: not run: $2" >&2
    [ -z "${TUNORAK_NOT_RUN:-}" ] || echo "$1: not run: $2" >>"$TUNORAK_NOT_RUN" || true
    exit 77
}

# Runs a leg: it passes when it passes or when it could not run here
# (status 77, its reason written by cannot_run); any other status is its
# failure.
run_leg() {
    local status=0
    "$@" || status=$?
    [ "$status" -eq 77 ] || return "$status"
}
