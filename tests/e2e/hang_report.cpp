// Where a test stands when it has run for too long: its threads and the
// processes below it, read from /proc, and their stacks where gdb is there.
#include "hang_report.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <iterator>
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
    HangClock::time_point deadline;
    bool started = false;
};
Watch &the_watch = *new Watch;

std::string first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A command line as /proc keeps it, its arguments parted by spaces.
std::string command_line(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char &c : all)
        if (c == '\0') c = ' ';
    return all;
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

// The stacks of these processes, taken side by side (gdb stops each for a
// moment), each within 5 s, written in their order.
void backtraces_of(const std::vector<long> &pids) {
    std::string script = "dir=$(mktemp -d) || exit 1\n";
    for (long pid : pids)
        script += "timeout -k 1 5 gdb -nx -batch -p " + std::to_string(pid) +
                  " -ex 'thread apply all bt 25' 2>/dev/null | grep -E '^(Thread|#)' >\"$dir/" +
                  std::to_string(pid) + "\" &\n";
    script += "wait\n";
    for (long pid : pids)
        script += "echo '  stacks of " + std::to_string(pid) + "'; cat \"$dir/" +
                  std::to_string(pid) + "\"\n";
    script += "rm -rf \"$dir\"\n";
    if (system(("( " + script + ") >&2").c_str()) != 0) fprintf(stderr, "    (no stacks)\n");
}

void report(const std::string &what) {
    fprintf(stderr, "\n==== %s is still running: where it and what it started wait\n",
            what.c_str());
    std::vector<long> pids = descendants();
    for (long pid : pids) {
        std::string dir = "/proc/" + std::to_string(pid);
        fprintf(stderr, "  process %ld %s: %s\n", pid, first_line(dir + "/comm").c_str(),
                command_line(pid).c_str());
        describe_threads(pid);
    }
    // The stacks of the program under test, of the server, and of the test.
    std::vector<long> stacked;
    for (long pid : pids) {
        std::string comm = first_line("/proc/" + std::to_string(pid) + "/comm");
        if (pid == getpid() || comm == "tunorak" || comm == "jackd" || comm == "pipewire")
            stacked.push_back(pid);
    }
    if (system("command -v gdb >/dev/null 2>&1") == 0) backtraces_of(stacked);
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
            HangClock::now() >= w.deadline && w.armed) {
            w.armed = false;
            std::string what = w.what;
            held.unlock();
            report(what);
            held.lock();
        }
    }
}

} // namespace

void arm_hang_report(const std::string &what, HangClock::time_point deadline) {
    Watch &w = the_watch;
    std::lock_guard<std::mutex> held(w.lock);
    w.armed = true;
    w.what = what;
    w.deadline = deadline;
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

HangClock::time_point process_started() {
    // The start's field (the 22nd of /proc/self/stat) counts clock ticks
    // from boot, as CLOCK_BOOTTIME does.
    std::string stat = first_line("/proc/self/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22 && rest >> field; ++i) {
    }
    unsigned long long ticks = 0;
    rest >> ticks;
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    double age =
        boot.tv_sec + boot.tv_nsec / 1e9 - static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);
    return HangClock::now() - std::chrono::duration_cast<HangClock::duration>(
                                  std::chrono::duration<double>(age > 0 ? age : 0));
}
