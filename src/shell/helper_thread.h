// The program's own helper threads: detached, named, deaf to its signals.
#pragma once

// Starts `run` on a detached thread called `name` (as `top -H` shows it)
// that takes none of the process's signals, so they all reach the main
// thread. False when the thread could not be made.
bool start_helper_thread(const char *name, void *(*run)(void *));
