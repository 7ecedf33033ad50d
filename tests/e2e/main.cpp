// The end-to-end tests' entry point: one private X display for the run, and
// under PipeWire the run started again through pw-jack.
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
    // Under PipeWire (TUNORAK_E2E_SERVER_KIND, which ctest sets for each
    // server) the test's own clients and the program must load PipeWire's
    // libjack, which is what pw-jack arranges; run again under it.
    if (under_pipewire() && !getenv("TUNORAK_E2E_UNDER_PW_JACK")) {
        setenv("TUNORAK_E2E_UNDER_PW_JACK", "1", 1);
        std::vector<char *> args = {const_cast<char *>("pw-jack")};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execvp("pw-jack", args.data());
        perror("pw-jack");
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
