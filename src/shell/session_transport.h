// The way to the session manager: the address NSM_URL names, the one socket
// the program talks to it from, and the filter that lets only the manager's
// own datagrams in.
#pragma once

#include <cstddef>
#include <string>

// Main thread. Finds the manager that `url` (NSM_URL's text) names and makes
// the socket, bound where the manager is: loopback when it is on this
// machine, else the one address that leads to it; never every interface.
// Empty when done, else why not, for a line on standard error.
std::string open_transport(const char *url);

// Main thread: the socket closed; nothing is sent or read from then on.
void close_transport();

// Main thread: the socket, or -1 when there is none (never made, or closed).
int transport_socket();

// Main thread, or the safety exit (it needs neither the allocator nor a
// lock): sends one datagram to the manager from the socket, never waiting
// (a manager that does not read its socket loses it). False, with errno
// saying why, when it did not go.
bool send_datagram(const void *data, size_t size);

// What one read of the socket found.
enum class Arrival {
    manager, // a datagram from the manager
    skipped, // one from anywhere else, dropped unread, or a read cut short
    none,    // nothing left to read
    failed,  // the socket failed (errno says why) and is closed
};

// Main thread: reads one datagram into `data`, at most `room` bytes; its
// size in `size` when it came from the manager. Never waits.
Arrival receive_datagram(void *data, size_t room, size_t &size);
