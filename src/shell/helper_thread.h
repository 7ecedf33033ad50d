// The program's own helper threads: detached, named, deaf to its signals.
#pragma once

// Starts `run` on a detached thread called `name` (as `top -H` shows it)
// that takes none of the process's signals. They land on one of the threads
// that block none (the main thread, the font loader, the server library's
// own), which is why their handler only marks the ending and wakes the main
// loop. False when the thread could not be made.
bool start_helper_thread(const char *name, void *(*run)(void *));
