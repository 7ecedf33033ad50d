// Life under a session manager (NSM): the announce, the open that names the client, the
// answers to the manager, and its socket read from the main loop.
#pragma once

// Main thread, once the window is up. Without NSM_URL in the environment it
// returns null and does nothing else (no socket, no library call). With it,
// the program announces itself (as `executable`, argv[0]) to the session
// manager NSM_URL names and waits a bounded time for the open; it returns
// the client id the session gives, the name to join the server under. Null,
// with one line on standard error saying why, when the program is to go on
// as without a session manager: NSM_URL malformed, no answer in time, or
// the announce refused.
const char *session_client_id(const char *executable);

// Main thread, once joined and wired: the open is answered with success and
// from then on the manager's socket is read from the main loop. Nothing
// without a session.
void session_joined();

// Main thread, when start-up cannot go on under a session: the open is
// answered with an error, the last line on standard error its reason.
// Nothing without a session, or once the open has been answered.
void session_refuse_open();

// The safety exit, at an ending on a start-up call that never came back:
// the open is answered with an error saying the server did not answer in
// time. Needs neither the allocator nor a lock (the answer was made as the
// open came). Nothing without a session, or once the open has been
// answered.
void session_refuse_open_unanswered();
