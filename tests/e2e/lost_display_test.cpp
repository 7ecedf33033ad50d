// End to end: the X display lost under the running program.
#include "fault_injection.h"
#include "fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

// Which standard stream the test leaves full and never reads, if any.
class LostDisplay : public ProgramTest, public ::testing::WithParamInterface<int> {};

// The X server killed under the program: it ends with status 1, by its own
// exit, having left the server as a client should, whether its standard
// streams are read or one is stuck full (then the line it would write there
// waits a bounded time, or the safety exit ends it).
TEST_P(LostDisplay, EndsWithStatusOne) {
    const int never_read = GetParam();
    start_graph({}, 1, false);
    PrivateDisplay display = start_private_display();
    std::string log = fresh_fault_log();
    std::vector<std::string> env = leave_watch_env(log);
    env.push_back("DISPLAY=" + display.name);
    std::string filler;
    int held = -1;
    if (never_read == 0) {
        prog = spawn({program(), NAME}, env);
    } else {
        prog = spawn_with_stream_full(never_read, {program(), NAME}, filler, env);
        int &stream = never_read == 1 ? prog.out_fd : prog.err_fd;
        held = stream;
        stream = -1;
    }
    bool wired = wait_wired();
    std::streamoff log_from = server_log_size();
    kill(display.pid, SIGKILL);
    waitpid(display.pid, nullptr, 0);
    ASSERT_TRUE(wired) << prog.err;
    bool ended = wait_exit(prog, 15s);
    if (held >= 0) close(held);
    ASSERT_TRUE(ended) << "still running after the display went";
    ASSERT_TRUE(exited_with(prog, 1));
    if (never_read != 2) {
        EXPECT_EQ(lines(without_leaving_noise(prog.err)),
                  Lines{"lost the connection to the display"});
    }
    // It closed its client on the way out: the server did not see it vanish.
    expect_a_clean_leave(log_from, log);
}

INSTANTIATE_TEST_SUITE_P(Streams, LostDisplay, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == 0   ? "output_read"
                                                : info.param == 1 ? "output_never_read"
                                                                  : "error_never_read");
                         });

} // namespace
