// Standard error: every line of the program's own, written so that a
// standard error nobody reads never holds the thread that writes it (the
// main thread with the window and the sound, the server library's threads,
// the writer of standard output), and texts from outside made fit for one.
#pragma once

#include <cstddef>
#include <string>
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
// Any thread that may allocate: a text from outside (a command line, a
// datagram) fit for one line: each control character, line breaks
// included, turned into '?', and at most `most` characters kept.
std::string printable(const char *text, size_t most = std::string::npos);
