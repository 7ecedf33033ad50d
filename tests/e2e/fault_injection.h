// The tests' side of the preloaded fault injector: the environment that asks
// it for a fault, and its account of what it did.
#pragma once

#include "../faults/notes_seen.h"
#include "../faults/startup_calls.h"
#include "child.h"
#include "display.h"
#include "servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// A row of the table of start-up calls as GoogleTest prints a test's
// parameter (jack_activate #1), found next to the table's own type, and as
// the tests' names write it (jack_activate_1).
inline void PrintTo(const StartupCall &call, std::ostream *os) {
    *os << call.call << " #" << call.nth;
}

inline std::string row_name(const StartupCall &call) {
    return std::string(call.call) + "_" + std::to_string(call.nth);
}

// Why this run's server leaves out the tests of the program's own start-up
// bound, naming the server that runs them, or "" where it runs them.
inline std::string start_up_bound_untested() {
    if (server().runs_start_up_bound_tests) return "";
    auto runs_them = [](const Server &s) { return s.runs_start_up_bound_tests; };
    const auto &table = server_table();
    auto tester = std::find_if(table.begin(), table.end(), runs_them);
    return std::string("the program's own start-up bound, tested under ") +
           (tester == table.end() ? "no server" : tester->title) +
           ": a call the injector holds or slows there has not reached " + server().title +
           "'s library yet";
}

// Where the injector of this test process writes what it did; emptied.
inline std::string fresh_fault_log() {
    std::string path = "/tmp/" + server_name() + "-faults-" + std::to_string(getpid()) + ".log";
    std::remove(path.c_str());
    return path;
}

inline std::vector<std::string> fault_lines(const std::string &path) { return file_lines(path); }

inline bool fault_logged(const std::string &path, const std::string &line) {
    for (const std::string &l : fault_lines(path))
        if (l == line) return true;
    return false;
}

// Waits, reading what the child writes, until the injector has written this
// line or the child has ended; `timeout` is the bound on a start-up, which
// a loaded machine may slow (a fault at a start-up call comes only once
// start-up has got there). What follows the fault has a bound of its own,
// counted from here.
inline bool wait_logged(Child &c, const std::string &path, const std::string &line,
                        std::chrono::milliseconds timeout = 20s) {
    auto logged = [&] { return c.ended || fault_logged(path, line); };
    return read_until(c, logged, timeout);
}

// The environment entries that load the injector into the program.
inline std::vector<std::string> injector_env(const std::string &log) {
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + TUNORAK_FAULTS_LIB,
                                    "TUNORAK_TEST_FAULT_LOG=" + log};
#ifdef TUNORAK_E2E_SANITIZED
    // The injector comes ahead of the sanitizer's runtime in the load order.
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
#endif
    return env;
}

// The injector writing down each client the program opens and closes, for
// expect_a_clean_leave().
inline std::vector<std::string> leave_watch_env(const std::string &log) {
    std::vector<std::string> env = injector_env(log);
    env.push_back("TUNORAK_TEST_LOG_CLIENTS=1");
    return env;
}

// Kill this run's server with `sig` right before the program's n-th call
// of `function`.
inline std::vector<std::string> kill_env(const std::string &function, int n, int sig,
                                         const std::string &log) {
    std::vector<std::string> env = injector_env(log);
    env.push_back("TUNORAK_TEST_KILL_AT=" + function + ":" + std::to_string(n));
    env.push_back("TUNORAK_TEST_KILL_PID=" + std::to_string(server_pid()));
    env.push_back("TUNORAK_TEST_KILL_SIGNAL=" + std::to_string(sig));
    return env;
}

// The injector with this run's server named, and no fault: a call of the
// program's own that fails with the server gone counts as its news of the
// end, as the shutdown notification does (see expect_no_call_after_the_end).
inline std::vector<std::string> server_watch_env(const std::string &log) {
    std::vector<std::string> env = injector_env(log);
    env.push_back("TUNORAK_TEST_KILL_PID=" + std::to_string(server_pid()));
    return env;
}

// Once the program has heard that the server is gone (its shutdown
// notification, or a call of its own failed with the server gone), it made
// no call into the library outside its period callback.
inline void expect_no_call_after_the_end(const std::string &log) {
    std::vector<std::string> faults = fault_lines(log);
    for (const std::string &line : faults)
        EXPECT_NE(line.rfind("after the end: ", 0), 0u)
            << line << "\nthe injector's log: " << ::testing::PrintToString(faults);
}

// Once the n-th call of `function` has returned, fail the m-th allocation
// the program's own code makes on its main thread before its next libjack
// call ("retune_line": the line a retune writes).
inline std::vector<std::string> fail_alloc_env(const std::string &function, int n, int m,
                                               const std::string &log) {
    std::vector<std::string> env = injector_env(log);
    env.push_back("TUNORAK_TEST_FAIL_ALLOC=" + function + ":" + std::to_string(n) + ":" +
                  std::to_string(m));
    return env;
}

// The injector's account of the Note Ons that reached the program's period
// callback, in a file of this test's own, mapped here to be read.
class NotesFile {
  public:
    NotesFile() {
        path_ = "/tmp/" + server_name() + "-notes-" + std::to_string(getpid());
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, sizeof(NotesSeen)) != 0) abort();
        void *map = mmap(nullptr, sizeof(NotesSeen), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) abort();
        seen_ = static_cast<const NotesSeen *>(map);
    }
    ~NotesFile() {
        munmap(const_cast<NotesSeen *>(seen_), sizeof(NotesSeen));
        std::remove(path_.c_str());
    }
    NotesFile(const NotesFile &) = delete;
    NotesFile &operator=(const NotesFile &) = delete;

    std::string env() const { return "TUNORAK_TEST_NOTES=" + path_; }
    const NotesSeen &seen() const { return *seen_; }
    // The keys (note | velocity << 7) of the Note Ons that reached it.
    std::vector<uint32_t> keys() const {
        std::vector<uint32_t> out;
        for (uint32_t key = 0; key < NOTE_KEYS; ++key)
            if (seen_->seen[key].load()) out.push_back(key);
        return out;
    }

  private:
    std::string path_;
    const NotesSeen *seen_;
};

// The keys (note | velocity << 7) of the Note Ons reported in this output,
// in their order; every line must belong to a whole report.
inline std::vector<uint32_t> reported_keys(const std::string &out, std::string *failure) {
    std::vector<uint32_t> keys;
    std::vector<std::string> all = lines(out);
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] != "Note on") continue;
        if (i + 2 >= all.size()) {
            *failure = "a cut report at the end";
            break;
        }
        keys.push_back(std::stoul(all[i + 1]) | std::stoul(all[i + 2]) << 7);
        i += 2;
    }
    if (out.empty() || out.back() != '\n') *failure = "the output ends inside a line";
    return keys;
}

// Every Note On that reached the program's period callback is reported
// once, and nothing else is. Notes 127 are left out: the fixture's MIDI
// sync sends note 127 with velocities that a flood's numbered notes share.
inline void expect_each_note_in_reach_reported_once(const std::string &out,
                                                    const NotesFile &notes) {
    std::string failure;
    std::vector<uint32_t> keys = reported_keys(out, &failure);
    EXPECT_EQ(failure, "");
    auto sync_note = [](uint32_t key) { return (key & 0x7F) == 127; };
    keys.erase(std::remove_if(keys.begin(), keys.end(), sync_note), keys.end());
    std::vector<uint32_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "a Note On reported twice";
    std::vector<uint32_t> reached = notes.keys();
    reached.erase(std::remove_if(reached.begin(), reached.end(), sync_note), reached.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<uint32_t> missing, extra;
    std::set_difference(reached.begin(), reached.end(), sorted.begin(), sorted.end(),
                        std::back_inserter(missing));
    std::set_difference(sorted.begin(), sorted.end(), reached.begin(), reached.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << reached.size()
                                 << " Note Ons in the program's buffer never reported, the first "
                                 << missing[0];
    EXPECT_TRUE(extra.empty()) << extra.size() << " Note Ons reported that never reached it";
}

// The end of a test that floods the program with numbered Note Ons: what
// the injector saw goes with the test's result, the window is closed, the
// program ends as a closed window, and every Note On that reached its
// period callback was reported once.
inline void close_and_expect_each_note_reported_once(Child &prog, const NotesFile &notes) {
    ::testing::Test::RecordProperty("callbacks", static_cast<int>(notes.seen().callbacks.load()));
    ::testing::Test::RecordProperty("repeated_frame_times",
                                    static_cast<int>(notes.seen().repeats.load()));
    ::testing::Test::RecordProperty("repeated_with_new_input",
                                    static_cast<int>(notes.seen().repeats_with_new_input.load()));
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog, 10s));
    EXPECT_EQ(exit_code(prog), 0) << prog.err;
    expect_each_note_in_reach_reported_once(prog.out, notes);
}
