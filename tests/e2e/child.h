// Child processes of the tests: started with their output captured, read
// with a bound, stopped and reaped.
#pragma once

#include "../support/text.h" // lines()

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

using namespace std::chrono_literals;

// A child process with its standard output and error read into strings.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out, err;
    int status = -1; // from waitpid, once it has ended
    bool ended = false;
};

// Starts argv[0] with the given extra environment entries ("NAME=value", or
// "NAME" alone to remove it); stdin is /dev/null. Output is captured, or
// else written to the file `log` (or dropped when it is empty).
Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
            bool capture = true, const std::string &log = "");
// The same with the child's standard output (fd 1) or error (fd 2) on a
// pipe that is already full, so that its first write there blocks until
// the test reads; what it writes follows `filler` in c.out or c.err.
Child spawn_with_stream_full(int fd, const std::vector<std::string> &argv, std::string &filler,
                             const std::vector<std::string> &env = {});
// Reads what the child writes until pred() holds or the time is up; true if
// pred() held. Reading also notices the child's end.
bool read_until(Child &c, const std::function<bool()> &pred, std::chrono::milliseconds timeout);
bool wait_for_output(Child &c, const std::string &text, std::chrono::milliseconds timeout = 20s);
// Reads what the child writes for this long.
void keep_reading(Child &c, std::chrono::milliseconds time);
// Reads until the child has written nothing for `quiet`.
void read_until_quiet(Child &c, std::chrono::milliseconds quiet);
// Waits for the end, reading all the child writes; false on time-out.
bool wait_exit(Child &c, std::chrono::milliseconds timeout = 20s);
// Ends the child by signal if it still runs, and reaps it.
void stop(Child &c, int sig = 15);
// Signals a process and reaps `reaped` (itself, or the script that waits
// for it) within the time; one stuck on its way out is then killed, and
// after as long again the script too.
void end_and_reap(pid_t pid, int sig, pid_t reaped, std::chrono::milliseconds timeout = 10s);
int exit_code(const Child &c); // -1 unless it exited normally
// Tries every 10 ms until it holds or the time is up; whether it held.
bool retry_until(const std::function<bool()> &holds, std::chrono::milliseconds timeout);
// Waits until the child's main thread sleeps in poll() with no time-out (on
// its main loop, or on a reply from its display), reading what it writes.
bool wait_asleep(Child &c, std::chrono::milliseconds timeout = 5s);

// The path of the program under test.
std::string program();
