// The menu's launcher: runs the program and shows its standard error when it fails.
#include "launcher.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The lines kept for the dialog: the last ones, which say why the program
// ended. One that could not start writes a handful. A longer line is cut.
constexpr size_t KEPT_LINES = 40;
constexpr size_t LONGEST_LINE = 1000;

volatile sig_atomic_t program_pid = 0;
volatile sig_atomic_t received = 0;

// A signal sent by a process (the session ending, a kill) is passed on to
// the program, which ends by it in its own way, and the launcher then ends
// by it too. One from the terminal has reached the program already: it
// shares the launcher's process group.
void pass_on(int sig, siginfo_t *info, void *) {
    received = sig;
    if ((info->si_code == SI_USER || info->si_code == SI_QUEUE) && program_pid > 0)
        kill(program_pid, sig);
}

const int PASSED_ON[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signals of a fault in the program itself (its own abort included),
// never the ones a session or a user sends to end it.
bool crashed_by(int sig) {
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        if (sig == fault) return true;
    return false;
}

// The program, installed beside the launcher: the relative path from the
// launcher's directory is fixed when it is built.
std::string program_path() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "tunorak";
    self[n] = 0;
    std::string path(self);
    path = path.substr(0, path.rfind('/') + 1) + TUNORAK_PROGRAM_FROM_LAUNCHER;
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? real : path;
}

// Starts the command with its standard error on a pipe; returns the pipe's
// end to read.
int start(const Command &c) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        perror("tunorak-launcher: pipe");
        exit(1);
    }
    sigset_t passed, before;
    sigemptyset(&passed);
    for (int sig : PASSED_ON)
        sigaddset(&passed, sig);
    sigprocmask(SIG_BLOCK, &passed, &before);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        // Until the exec the launcher's handler would take a signal meant
        // for the program (from the launcher, or the session's to the whole
        // group) and leave it running on: one that comes now ends it here.
        for (int sig : PASSED_ON)
            signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        dup2(err[1], STDERR_FILENO);
        std::vector<char *> argv;
        for (const std::string &a : c.argv)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        dprintf(STDERR_FILENO, "tunorak-launcher: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(1);
    }
    if (pid < 0) {
        perror("tunorak-launcher: fork");
        exit(1);
    }
    program_pid = pid;
    // One that came before there was a program to pass it on to.
    if (received) kill(pid, received);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(err[1]);
    return err[0];
}

// The program's standard error as it comes: passed on to the launcher's
// own (the session's log, or the terminal) when that can take it without
// waiting, and its last lines kept.
struct Kept {
    std::deque<std::string> lines;
    std::string partial;
    size_t dropped = 0;

    void take(const char *data, size_t n) {
        pollfd out = {STDERR_FILENO, POLLOUT, 0};
        if (poll(&out, 1, 0) == 1 && (out.revents & POLLOUT)) {
            ssize_t ignored = write(STDERR_FILENO, data, n);
            (void)ignored;
        }
        partial.append(data, n);
        for (;;) {
            size_t end = partial.find('\n');
            if (end == std::string::npos && partial.size() <= LONGEST_LINE) return;
            if (end == std::string::npos || end > LONGEST_LINE) {
                keep(partial.substr(0, LONGEST_LINE));
                partial.erase(0, LONGEST_LINE);
            } else {
                keep(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
        }
    }

    void keep(const std::string &line) {
        lines.push_back(line);
        if (lines.size() > KEPT_LINES) {
            lines.pop_front();
            ++dropped;
        }
    }
};

// Reads the program's standard error until the program has ended and what
// it wrote is read; returns its wait status. A process that inherited the
// pipe and outlives the program holds the launcher only while it keeps
// writing there: once the program has ended, what stands in the pipe is
// read, and a pipe found empty ends the wait.
int follow(int err, Kept &kept) {
    int status = 0;
    bool ended = false;
    char buf[PIPE_BUF];
    for (;;) {
        pollfd in = {err, POLLIN, 0};
        int ready = poll(&in, 1, ended ? 0 : 200);
        if (ready > 0) {
            ssize_t n = read(err, buf, sizeof buf);
            if (n > 0) {
                kept.take(buf, n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
        } else if (ready < 0 && errno == EINTR) {
            continue;
        } else if (ended) {
            break; // nothing more to read now that it has ended
        }
        if (!ended) {
            pid_t r = waitpid(program_pid, &status, ready > 0 ? 0 : WNOHANG);
            if (r == program_pid)
                ended = true;
            else if (r < 0 && errno != EINTR)
                break;
        }
        if (ended && ready > 0) break; // end of the pipe
    }
    close(err);
    if (!kept.partial.empty()) kept.keep(kept.partial);
    return status;
}

std::string dialog_text(const Kept &kept, const Command &c) {
    return dialog_body(std::vector<std::string>(kept.lines.begin(), kept.lines.end()), kept.dropped,
                       c.way);
}

} // namespace

int main(int argc, char **argv) {
    // A standard stream closed by whoever started the launcher would lend
    // its number to the pipe: each is held open on /dev/null instead.
    for (int fd = open("/dev/null", O_RDWR); fd >= 0; fd = open("/dev/null", O_RDWR))
        if (fd > STDERR_FILENO) {
            close(fd);
            break;
        }
    // A click from the menu never starts a server on the sound card: the
    // program joins one that runs, or says that none does.
    setenv("JACK_NO_START_SERVER", "1", 1);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_sigaction = pass_on;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : PASSED_ON)
        sigaction(sig, &sa, nullptr);

    Command c = program_command(program_path(), std::vector<std::string>(argv + 1, argv + argc));
    Kept kept;
    int status = follow(start(c), kept);

    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (sig && sig == received) {
        signal(sig, SIG_DFL);
        raise(sig);
        return 128 + sig;
    }
    // Another process's signal ends it quietly; a crash is shown, as a
    // failure is, rather than a window that vanishes.
    if (sig && !crashed_by(sig)) return 128 + sig;
    // From here on the launcher is alone: a signal ends it, dialog and all.
    for (int s : PASSED_ON)
        signal(s, SIG_DFL);
    int code = sig ? 128 + sig : WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (sig)
        show_dialog("tunorak crashed (signal " + std::to_string(sig) + ": " + strsignal(sig) + ")",
                    dialog_text(kept, c));
    else if (code != 0)
        show_dialog("tunorak ended with an error (status " + std::to_string(code) + ")",
                    dialog_text(kept, c));
    return code;
}
