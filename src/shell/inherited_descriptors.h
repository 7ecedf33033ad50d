// The descriptors the program was started with above standard error, closed under a session
// manager, which leaves its own open in the programs it starts.
#pragma once

// Main thread, at the start of main, before anything opens a descriptor.
// Under a session manager (NSM_URL set), closes every descriptor above
// standard error that was open when the program was started and still
// refers to the same file: the program never uses one. Those that a
// library or a preloaded object opened for itself before main are left.
// Without NSM_URL nothing is closed.
void close_inherited_descriptors();
