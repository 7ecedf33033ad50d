// The program under the tests' own session manager, on a private server.
#pragma once

#include "fixture.h"
#include "test_manager.h"

class SessionTest : public ProgramTest {
  protected:
    TestManager manager;
    OscMessage announce; // what the program announced itself with

    // Starts the program with NSM_URL naming the test's manager (or `url`),
    // and reads its announce.
    void start_in_session(const std::vector<std::string> &args = {},
                          const std::vector<std::string> &env = {});
    // The announce answered, the open sent with this client id.
    void open_as(const std::string &id);
    // The next message from the program; fails the test unless it is a
    // message to `path` with these arguments.
    void expect_message(const std::string &path, const std::vector<std::string> &args);
    // The reply to the open, and the program then joined under `id`, wired,
    // with the test's probes on it.
    void expect_joined(const std::string &id);
    // The program's UDP sockets, as "ADDRESS:PORT" in /proc/net/udp's hex.
    std::vector<std::string> udp_sockets();
    // How many of its sockets are not Unix ones (bound or not).
    size_t other_than_unix_sockets();
};

// What the program was opened with: a folder of its own that must stay
// unmade, since the program keeps nothing.
std::string instance_path();
