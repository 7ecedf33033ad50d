// Standard error: every line of the program's own, written so that a
// standard error nobody reads never holds the thread that writes it (the
// main thread with the window and the sound, the server library's threads,
// the writer of standard output).
#pragma once

#include <sys/uio.h>

// Writes the parts as one line in one write, waiting at most a second for
// room. Once standard error has taken nothing for that long, later lines
// are dropped at once until it takes one again.
void error_line(const iovec *parts, int count);
// The same for a text of one part, written as it stands.
void error_text(const char *text);
