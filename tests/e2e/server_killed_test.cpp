// End to end: the server killed while the message it last delivered still
// lies in the source's port buffer.
#include "fixture.h"

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>

namespace {

using Lines = std::vector<std::string>;
using ServerKilled = ProgramTest;

// The source kills the server in the period that carries a Note On, right
// after writing it. A server library may go on calling the program back
// with that cycle's frame time and buffers (JACK1's does, thousands of times
// over): the Note On is reported once at most, and the program ends by its
// own exit with status 1.
TEST_F(ServerKilled, NoteOnLeftInTheSourceBufferIsReportedOnce) {
    start_graph({}, 1);
    start_program();
    connect_probes();
    midi->kill_after_sending.store(server_pid());
    send_midi(midi, {0x90, 64, 90});
    bool ended = wait_exit(prog);
    kill_server(SIGKILL); // dead already: reaped
    ASSERT_TRUE(ended) << "still running after the server was killed";
    ASSERT_TRUE(WIFEXITED(prog.status)) << "ended by signal " << WTERMSIG(prog.status);
    EXPECT_EQ(exit_code(prog), 1);
    Lines out = out_lines();
    long reports = std::count(out.begin(), out.end(), "Note on");
    RecordProperty("reports", static_cast<int>(reports));
    EXPECT_LE(reports, 1) << "the same Note On reported again after the server was killed";
    if (reports == 1) {
        EXPECT_EQ(out, (Lines{"Note on", "64", "90"}));
    }
}

} // namespace
