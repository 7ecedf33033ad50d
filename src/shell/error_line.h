// Lines on standard error from threads that must not wait long for it: the
// server library's threads, the writer of standard output, and the main
// thread once the display has gone.
#pragma once

#include <sys/uio.h>

// Writes the parts as one line in one write, waiting at most a second for
// room. Once standard error has taken nothing for that long, later lines
// are dropped at once until it takes one again.
void error_line(const iovec *parts, int count);
