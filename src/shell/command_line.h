// The command line: the program's own options, --help and --version,
// answered before the toolkit starts, and the client name once the toolkit
// has taken its options.
#pragma once

// When the first argument as typed is -h, --help, -V or --version: the
// help or the version is written to standard output, and nothing else may
// happen (no window, no server, no line on standard error unless standard
// output could not take it); the status to end with is returned, 0, or 1
// when the write or the close of standard output failed (a pipe whose
// reader has gone ends the program by SIGPIPE instead, as it ends any
// command in a pipeline). Anywhere else on the line they are not special.
// -1 when the first argument is none of them.
int answer_own_option(int argc, char *argv[]);

// Once the toolkit has taken its own options: true when the first argument
// left begins with '-' and is neither "--" nor one of the program's own
// options, a mistyped option far more often than a client name. It has
// then been named on standard error, and the program ends with status 1.
bool refused_unknown_option(int argc, char *argv[]);

// The client name: the first argument the toolkit left, or the one after
// it when that is "--"; null when there is none.
const char *client_name(int argc, char *argv[]);
