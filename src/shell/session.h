// Life under a session manager (NSM): the announce, the open that names the client, the
// answers to the manager, and its messages read from the main loop.
#pragma once

#include <cstddef>

// Main thread, once the window is up and the hand-over made. Without
// NSM_URL in the environment it returns null and does nothing else (no
// socket, no library call). With it, the program announces itself (as
// `executable`, argv[0]) to the session manager NSM_URL names and waits a
// bounded time for the open, ended meanwhile by a signal that asks for the
// ending (such a signal makes `wake_fd` readable); it returns the client
// id the session gives, the name to join the server under. Null, with one
// line on standard error saying why, when the program is to go on as
// without a session manager: NSM_URL malformed, no answer in time, or the
// announce refused.
const char *session_client_id(const char *executable, int wake_fd);

// Main thread, once joined and wired: the open is answered with success and
// from then on the manager's socket is read from the main loop. Nothing
// without a session.
void session_joined();

// Main thread, when start-up cannot go on: the ending's bound starts now,
// as at any ending, since the server library may have left the allocator
// or a lock taken for good; then, under a session, the open is answered
// with an error, the last line on standard error its reason. Nothing more
// without a session, or once the open has been answered.
void session_start_up_failed();

// Where the session stands: waiting for the open at start-up, or running
// once joined.
enum class SessionStage { waiting, running };

// Main thread: one datagram from the manager, its bytes as they came,
// taken as in `stage`: parsed by liblo, then taken by the first of the
// session's rows (session.cpp) whose path, argument types and stage match.
// Only an open or a save is answered (to the manager, from the session's
// socket); anything else is taken or ignored with at most one line on
// standard error.
void session_take_datagram(const void *data, size_t size, SessionStage stage);

// Main thread, for the session's unit tests and fuzzer: the session as
// before the announce (not announced, no open taken or answered), on
// whatever socket it has.
void session_start_over();
