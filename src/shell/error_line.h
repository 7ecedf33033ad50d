// Standard error: every line of the program's own, written so that a
// standard error nobody reads never holds the thread that writes it (the
// main thread with the window and the sound, the server library's threads,
// the writer of standard output).
#pragma once

#include <cstddef>
#include <sys/uio.h>

// Writes the parts as one line in one write, waiting at most a second for
// room. Once standard error has taken nothing for that long, later lines
// are dropped at once until it takes one again.
void error_line(const iovec *parts, int count);
// The same for a text of one part, written as it stands.
void error_text(const char *text);
// The last line given to error_line (written or dropped), without its final
// line break and with the others turned into ": ", cut to fit `size`;
// empty when there was none. For a message that must carry the reason
// start-up failed.
void last_error_line(char *out, size_t size);
