// The end-to-end tests' entry point: one private X display for the run, and
// the run started again under the server's launcher (PipeWire's pw-jack).
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

class Display : public ::testing::Environment {
  public:
    void SetUp() override { start_display(); }
    void TearDown() override { stop_display(); }
};

} // namespace

int main(int argc, char **argv) {
    // Where the server asks for a launcher (under PipeWire, pw-jack, which
    // has the test's own clients and the program load PipeWire's libjack),
    // the run starts again under it. TUNORAK_E2E_SERVER_KIND, which ctest
    // sets for each server, chooses it.
    if (const char *launcher = server().launcher; launcher && !getenv("TUNORAK_E2E_LAUNCHED")) {
        setenv("TUNORAK_E2E_LAUNCHED", "1", 1);
        std::vector<char *> args = {const_cast<char *>(launcher)};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execvp(launcher, args.data());
        perror(launcher);
        return 1;
    }
    // JACK1's libjack writes to the server's sockets unguarded: when a test
    // kills the server, SIGPIPE would end the test's own clients, and the
    // test with them. Children get the default back (spawn).
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Display);
    return RUN_ALL_TESTS();
}
