// The end-to-end tests' entry point: one private X display for the run, and
// the run started again under the server's launcher (PipeWire's pw-jack).
#include "hang_report.h"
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

// A test that outlives its time says where it waits, a while before ctest
// ends it with nothing but "Timeout" (TUNORAK_E2E_TIMEOUT: ctest's bound on
// it, in seconds). ctest runs one test to a process, and counts its time
// from the process's start: so then does the watch, until the process ends.
// A run of several tests has each watched from its own start.
class HangWatch : public ::testing::EmptyTestEventListener {
  public:
    explicit HangWatch(int timeout) : after_(std::chrono::seconds(timeout) * 5 / 6) {}
    void OnTestProgramStart(const ::testing::UnitTest &run) override {
        whole_run_ = run.test_to_run_count() == 1;
        if (whole_run_) arm_hang_report("the test", process_started() + after_);
    }
    void OnTestStart(const ::testing::TestInfo &test) override {
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        arm_hang_report(name, (whole_run_ ? process_started() : HangClock::now()) + after_);
    }
    void OnTestEnd(const ::testing::TestInfo &) override {
        if (!whole_run_) disarm_hang_report();
    }

  private:
    std::chrono::seconds after_;
    bool whole_run_ = false;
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
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(TUNORAK_E2E_TIMEOUT));
    return RUN_ALL_TESTS();
}
