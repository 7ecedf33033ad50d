// The command line's own options, --help and --version, answered before the
// toolkit starts.
#pragma once

// True when the first argument as typed is -h, --help, -V or --version:
// the help or the version is then on standard output, and nothing else may
// happen (no window, no server, no line on standard error). Anywhere else
// on the line they are not special.
bool answered_own_option(int argc, char *argv[]);
