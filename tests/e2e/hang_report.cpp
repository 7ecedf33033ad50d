// Where a test stands when it has run for too long: its threads and the
// processes below it, read from /proc, and their stacks where gdb is there.
#include "hang_report.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Made once and never destroyed: the watch's thread may still wait on them
// while the process exits.
struct Watch {
    std::mutex lock;
    std::condition_variable moved;
    bool armed = false;
    std::string what;
    std::chrono::steady_clock::time_point deadline;
    bool started = false;
};
Watch &the_watch = *new Watch;

std::string first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// "STATE PPID" from /proc/.../stat, whose second field (the name, in
// parentheses) may hold spaces.
bool state_and_parent(const std::string &dir, char &state, long &parent) {
    std::string stat = first_line(dir + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    return static_cast<bool>(rest >> state >> parent);
}

std::vector<long> numbers_in(const std::string &dir) {
    std::vector<long> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (long n = atol(e->d_name); n > 0) found.push_back(n);
        closedir(d);
    }
    return found;
}

// One line per thread: what it is called, its state, the kernel function it
// sleeps in and the number of the system call it is in.
void describe_threads(long pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    for (long tid : numbers_in(dir + "/task")) {
        std::string task = dir + "/task/" + std::to_string(tid);
        char state = '?';
        long parent = 0;
        state_and_parent(task, state, parent);
        std::string call = first_line(task + "/syscall");
        fprintf(stderr, "    thread %ld %s: %c, in %s, syscall %s\n", tid,
                first_line(task + "/comm").c_str(), state, first_line(task + "/wchan").c_str(),
                call.substr(0, call.find(' ')).c_str());
    }
}

// Every process below this one, parents before their children.
std::vector<long> descendants() {
    std::vector<std::pair<long, long>> all; // pid, parent
    for (long pid : numbers_in("/proc")) {
        char state;
        long parent;
        if (state_and_parent("/proc/" + std::to_string(pid), state, parent))
            all.emplace_back(pid, parent);
    }
    std::vector<long> below = {getpid()};
    for (size_t i = 0; i < below.size(); ++i)
        for (const auto &[pid, parent] : all)
            if (parent == below[i]) below.push_back(pid);
    return below;
}

void backtrace_of(long pid) {
    std::string command = "timeout 10 gdb -nx -batch -p " + std::to_string(pid) +
                          " -ex 'thread apply all bt 25' 2>/dev/null | grep -E '^(Thread|#)' >&2";
    if (system(command.c_str()) != 0) fprintf(stderr, "    (no stack from gdb)\n");
}

void report(const std::string &what) {
    fprintf(stderr, "\n==== %s is still running: where it and what it started wait\n",
            what.c_str());
    std::vector<long> pids = descendants();
    for (long pid : pids) {
        std::string dir = "/proc/" + std::to_string(pid);
        fprintf(stderr, "  process %ld %s: %s\n", pid, first_line(dir + "/comm").c_str(),
                first_line(dir + "/cmdline").c_str());
        describe_threads(pid);
    }
    // The stacks of the test and of the program under test.
    bool gdb = system("command -v gdb >/dev/null 2>&1") == 0;
    for (long pid : pids) {
        std::string comm = first_line("/proc/" + std::to_string(pid) + "/comm");
        if (!gdb || (pid != getpid() && comm != "tunorak")) continue;
        fprintf(stderr, "  stacks of %ld %s\n", pid, comm.c_str());
        backtrace_of(pid);
    }
    fprintf(stderr, "==== end of the report\n");
    fflush(stderr);
}

void watch() {
    Watch &w = the_watch;
    std::unique_lock<std::mutex> held(w.lock);
    for (;;) {
        if (!w.armed) {
            w.moved.wait(held);
            continue;
        }
        if (w.moved.wait_until(held, w.deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= w.deadline && w.armed) {
            w.armed = false;
            std::string what = w.what;
            held.unlock();
            report(what);
            held.lock();
        }
    }
}

} // namespace

void arm_hang_report(const std::string &what, std::chrono::seconds after) {
    Watch &w = the_watch;
    std::lock_guard<std::mutex> held(w.lock);
    w.armed = true;
    w.what = what;
    w.deadline = std::chrono::steady_clock::now() + after;
    // Started at the first test; it lives as long as the process.
    if (!w.started) {
        std::thread(watch).detach();
        w.started = true;
    }
    w.moved.notify_all();
}

void disarm_hang_report() {
    Watch &w = the_watch;
    std::lock_guard<std::mutex> held(w.lock);
    w.armed = false;
    w.moved.notify_all();
}
