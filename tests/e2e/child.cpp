// Child processes of the tests: started with their output captured, read
// with a bound, stopped and reaped.
#include "child.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The environment of this process with the given entries set or removed.
std::vector<std::string> child_environment(const std::vector<std::string> &changes) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string &change : changes) {
        std::string key = change.substr(0, change.find('='));
        for (auto it = env.begin(); it != env.end();)
            it = it->compare(0, key.size() + 1, key + "=") == 0 ? env.erase(it) : it + 1;
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

std::vector<char *> c_strings(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}
void reap(Child &c, bool block) {
    if (c.ended || c.pid <= 0) return;
    int status;
    pid_t r = waitpid(c.pid, &status, block ? 0 : WNOHANG);
    if (r == c.pid) {
        c.status = status;
        c.ended = true;
    }
}

// Reads what is there on one descriptor; closes it at end of file.
void drain(int &fd, std::string &into) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close(fd);
        fd = -1;
        return;
    }
}

// Fills the pipe's write end until it takes no more; what went in is
// appended to `filler`. The end is left blocking again.
void fill_pipe(int fd, std::string &filler) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    filler.clear();
    while (write(fd, "x", 1) == 1)
        filler += 'x';
    fcntl(fd, F_SETFL, 0);
}

// `full`: 1 or 2 for a standard output or error already full, its filler
// kept in `filler`; 0 for none.
Child start_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  bool capture, const std::string &log, int full, std::string *filler) {
    Child c;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (capture && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)) abort();
    if (capture && full) fill_pipe(full == 1 ? out[1] : err[1], *filler);
    std::vector<std::string> args = argv, envs = child_environment(env);
    std::vector<char *> cargs = c_strings(args), cenv = c_strings(envs);
    c.pid = fork();
    if (c.pid == 0) {
        // Should the test itself die, what it started goes with it: a
        // server left running would hold its name for the next run. A
        // script of ours (a private server's) is asked to end, so that its
        // trap stops the server it runs: killed, it would leave the server
        // to init.
        prctl(PR_SET_PDEATHSIG, argv[0] == "bash" ? SIGTERM : SIGKILL);
        signal(SIGPIPE, SIG_DFL); // the tests ignore it, what they start must not
        // Started as from a terminal's shell, whatever started the tests (a
        // job in the background of a script ignores SIGINT and SIGQUIT, and
        // the program would keep them ignored).
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
            signal(sig, SIG_DFL);
        int null = open("/dev/null", O_RDWR);
        int sink = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, 0);
        dup2(capture ? out[1] : sink, 1);
        dup2(capture ? err[1] : sink, 2);
        execvpe(cargs[0], cargs.data(), cenv.data());
        _exit(127);
    }
    if (capture) {
        close(out[1]);
        close(err[1]);
        c.out_fd = out[0];
        c.err_fd = err[0];
        fcntl(c.out_fd, F_SETFL, O_NONBLOCK);
        fcntl(c.err_fd, F_SETFL, O_NONBLOCK);
    }
    return c;
}

} // namespace

Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool capture,
            const std::string &log) {
    return start_child(argv, env, capture, log, 0, nullptr);
}

Child spawn_with_stream_full(int fd, const std::vector<std::string> &argv, std::string &filler,
                             const std::vector<std::string> &env) {
    return start_child(argv, env, true, "", fd, &filler);
}

bool read_until(Child &c, const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // What the child has written is read once more when the time is up, so
    // that even no time at all reads what is there.
    for (bool last = false;;) {
        if (pred()) return true;
        if (c.out_fd < 0 && c.err_fd < 0) reap(c, false);
        if (last) return false;
        pollfd fds[2] = {{c.out_fd, POLLIN, 0}, {c.err_fd, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        last = left.count() <= 0;
        int wait = last ? 0 : static_cast<int>(std::min<long>(20, left.count()));
        if (c.out_fd < 0 && c.err_fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        else
            poll(fds, 2, wait);
        if (c.out_fd >= 0) drain(c.out_fd, c.out);
        if (c.err_fd >= 0) drain(c.err_fd, c.err);
    }
}

void keep_reading(Child &c, std::chrono::milliseconds time) {
    auto never = [] { return false; };
    read_until(c, never, time);
}

bool wait_for_output(Child &c, const std::string &text, std::chrono::milliseconds timeout) {
    auto written = [&] { return c.out.find(text) != std::string::npos; };
    return read_until(c, written, timeout);
}

void read_until_quiet(Child &c, std::chrono::milliseconds quiet) {
    for (size_t before = SIZE_MAX; before != c.out.size() + c.err.size();) {
        before = c.out.size() + c.err.size();
        keep_reading(c, quiet);
    }
}

bool wait_exit(Child &c, std::chrono::milliseconds timeout) {
    if (c.out_fd < 0 && c.err_fd < 0 && !c.ended) {
        // Output not captured: poll the process alone.
        auto deadline = Clock::now() + timeout;
        while (!c.ended && Clock::now() < deadline) {
            reap(c, false);
            if (!c.ended) std::this_thread::sleep_for(10ms);
        }
        return c.ended;
    }
    auto all_read = [&] { return c.ended && c.out_fd < 0 && c.err_fd < 0; };
    return read_until(c, all_read, timeout);
}

void stop(Child &c, int sig) {
    if (c.pid <= 0) return;
    if (!c.ended) {
        kill(c.pid, sig);
        if (!wait_exit(c, 5s)) {
            kill(c.pid, SIGKILL);
            reap(c, true);
        }
    }
    if (c.out_fd >= 0) close(c.out_fd);
    if (c.err_fd >= 0) close(c.err_fd);
    c.out_fd = c.err_fd = -1;
}

namespace {

// Whether the process has been reaped within the time (or was already).
bool reaped_within(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace

void end_and_reap(pid_t pid, int sig, pid_t reaped, std::chrono::milliseconds timeout) {
    kill(pid, sig);
    if (reaped_within(reaped, timeout)) return;
    // The script ends once its process has: still there, that one is most
    // likely stuck on its way out.
    kill(pid, SIGKILL);
    if (reaped_within(reaped, timeout)) return;
    kill(reaped, SIGKILL);
    waitpid(reaped, nullptr, 0);
}

int exit_code(const Child &c) {
    return c.ended && WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
}

bool wait_asleep(Child &c, std::chrono::milliseconds timeout) {
    std::string path = "/proc/" + std::to_string(c.pid) + "/syscall";
    return read_until(
        c,
        [&] {
            // The call under way and its arguments: poll's third is its
            // time-out (-1), ppoll's a pointer to it (null).
            std::ifstream now(path);
            std::string call, fds, count, wait;
            now >> call >> fds >> count >> wait;
#ifdef SYS_poll
            if (call == std::to_string(SYS_poll))
                return wait == "0xffffffff" || wait == "0xffffffffffffffff";
#endif
            return call == std::to_string(SYS_ppoll) && wait == "0x0";
        },
        timeout);
}

// TUNORAK_E2E_PROGRAM runs the tests against another build of the program,
// one broken on purpose, say, to see them fail.
std::string program() {
    const char *other = getenv("TUNORAK_E2E_PROGRAM");
    return other && *other ? other : TUNORAK_BIN;
}

bool retry_until(const std::function<bool()> &holds, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}
