// End to end under jackd with a competing real-time load on the program's
// CPU: periods that start late, and every Note On that reached the program
// reported once.
#include "fault_injection.h"
#include "fixture.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using LatePeriods = ProgramTest;

// The highest SCHED_FIFO priority among the threads of a process, or -1.
int highest_fifo_priority(pid_t pid) {
    int highest = -1;
    std::error_code error;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        size_t end = text.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 2));
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        // proc(5): field 40 is the real-time priority, 41 the policy; the
        // text after the command's ")" begins with field 3.
        if (f.size() > 38 && std::stoi(f[38]) == SCHED_FIFO)
            highest = std::max(highest, std::stoi(f[37]));
    }
    return highest;
}

// A thread pinned to `cpu` at SCHED_FIFO `priority` that keeps the CPU for
// longer than a period, then lets go for a while, until told to stop.
struct Load {
    std::atomic<bool> stop{false};
    std::thread thread;
    Load(int cpu, int priority) {
        thread = std::thread([this] {
            while (!stop.load()) {
                auto until = Clock::now() + 7ms;
                while (Clock::now() < until) {
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
        sched_param param{};
        param.sched_priority = priority;
        pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param);
    }
    ~Load() {
        stop.store(true);
        thread.join();
    }
};

// One numbered Note On in every period while a real-time thread above the
// program's priority (below the server's) takes its CPU for longer than a
// period now and then: its callbacks start late and read the next cycle's
// frame time, and the periods after them read that frame time again with
// new input. Every Note On that reached the program's buffer is reported,
// and none twice.
TEST_F(LatePeriods, EveryNoteOnThatReachedTheProgramIsReportedOnce) {
    if (!server().late_periods_read_the_next_frame_time)
        GTEST_SKIP() << "a period callback that starts late reads the next cycle's frame time "
                        "under jackd2 alone, not under "
                     << server().title;
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two CPUs: one for the program and its load";
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) cpu = c;
    // Everything else (the server, the test's own clients) keeps off the
    // program's CPU: they inherit this thread's set.
    cpu_set_t others = mine;
    CPU_CLR(cpu, &others);
    ASSERT_EQ(sched_setaffinity(0, sizeof others, &others), 0);
    struct Restore {
        cpu_set_t set;
        ~Restore() { sched_setaffinity(0, sizeof set, &set); }
    } restore{mine};

    start_graph({}, 5);
    const int server_priority = highest_fifo_priority(server_pid());
    NotesFile notes;
    std::vector<std::string> env = injector_env(fresh_fault_log());
    env.push_back(notes.env());
    std::vector<std::string> argv = {"taskset", "-c", std::to_string(cpu), program(), NAME};
    prog = spawn(argv, env);
    ASSERT_TRUE(wait_for_output(prog, "engine sample rate:")) << prog.err;
    ASSERT_TRUE(wait_wired()) << prog.err;
    connect_probes();
    const int program_priority = highest_fifo_priority(prog.pid);
    if (program_priority < 0 || server_priority <= program_priority + 1)
        GTEST_SKIP() << "no real-time priority between the program's (" << program_priority
                     << ") and the server's (" << server_priority << ")";

    {
        Load load(cpu, program_priority + 1);
        midi->flood_per_period.store(1);
        // Until enough late periods were seen, or before the numbering
        // comes round again (16,384 notes).
        for (auto deadline = Clock::now() + 40s; Clock::now() < deadline &&
                                                 notes.seen().repeats_with_new_input.load() < 5 &&
                                                 midi->flood_sent.load() < 12000;)
            keep_reading(prog, 100ms);
        midi->flood_per_period.store(0);
    }
    keep_reading(prog, 500ms);
    close_and_expect_each_note_reported_once(prog, notes);
    if (HasFatalFailure()) return;
    if (notes.seen().repeats_with_new_input.load() == 0)
        GTEST_SKIP() << "no callback read a repeated frame time with new input here, in "
                     << notes.seen().callbacks.load() << " callbacks";
}

} // namespace
