// The tests' own session manager (NSM): a socket on loopback that speaks
// OSC through liblo, reads what the program sends and answers as the test
// says, including the ways a manager can misbehave.
#pragma once

#include "child.h"
#include "osc_datagram.h"

#include <netinet/in.h>
#include <string>
#include <vector>

// A message as received: its path, types, and each argument written out
// (strings as they are, integers in decimal).
struct OscMessage {
    std::string path;
    std::string types;
    std::vector<std::string> args;
};

struct TestManager {
    int sock = -1;
    unsigned port = 0;
    sockaddr_in client{}; // where the program's messages came from
    bool heard = false;   // the program has sent something

    TestManager();
    ~TestManager();
    // What NSM_URL says for it.
    std::string url() const;
    // The next message from the program, read while the child's output is
    // read too (all it wrote before it sent the message among it); false
    // when none came within the time.
    bool receive(OscMessage &m, Child &prog, std::chrono::milliseconds timeout = 10s);
    // Sends to the program, from the manager's socket, or from another
    // socket on loopback (a sender that is not the manager).
    void send(const std::string &path, const std::vector<OscArg> &args = {});
    void send_from_elsewhere(const std::string &path, const std::vector<OscArg> &args = {});
    // A datagram that is not OSC.
    void send_bytes(const std::string &bytes);
    // The manager gone, as a killed one is: its socket closed.
    void close_socket();
};

// The entry for NSM_URL in a child's environment.
std::string nsm_url_env(const std::string &url);
