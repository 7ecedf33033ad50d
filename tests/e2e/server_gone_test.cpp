// End to end: the server killed right before each libjack call of the
// program's start-up, and right before its main loop, by either signal;
// each start-up call held for good, or slowed down; and that start-up makes
// exactly the calls of the table these are read from.
#include "fault_injection.h"
#include "fixture.h"
#include "startup_calls.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <tuple>

namespace {

using Lines = std::vector<std::string>;

// Every kill point of the table of start-up calls, in the order the program
// makes them.
std::vector<StartupCall> kill_points() {
    std::vector<StartupCall> points;
    for (const StartupCall &call : STARTUP_CALLS)
        if (call.kill_point) points.push_back(call);
    return points;
}

using Case = std::tuple<StartupCall, int>;

class StartupCalls : public ProgramTest {
  protected:
    std::vector<Child> feeders;

    void TearDown() override {
        for (Child &f : feeders)
            stop(f, SIGKILL);
        ProgramTest::TearDown();
    }

    // A server with four output ports or more ahead of the program's own, so
    // that the MIDI connection is tried: jackd's capture ports, or under
    // PipeWire, which shows none, two clients of two outputs each.
    void start_four_outputs() {
        ServerOptions options;
        options.capture = 4;
        start_server(options);
        start_feeders();
    }

    // Where the server shows no capture ports (PipeWire), the two clients of
    // two outputs each.
    void start_feeders() {
        if (server().has_capture_ports) return;
        for (const char *name : {"feed_a", "feed_b"})
            feeders.push_back(spawn({"jack_simple_client", name}, {}, false));
        // Waited for with PipeWire's own tool: a client of the test's own,
        // opened and closed here while the graph changes, now and then
        // crashed in PipeWire's libjack.
        bool listed = false;
        for (int i = 0; i < 250 && !listed; ++i) {
            Child c = spawn({"pw-link", "--output"});
            wait_exit(c, 5s);
            listed = c.out.find("feed_a:output2\n") != std::string::npos &&
                     c.out.find("feed_b:output2\n") != std::string::npos;
            if (!listed) usleep(20000);
        }
        EXPECT_TRUE(listed) << "the feeders' ports never came";
    }

    // The start of the fourth output port's name, which the wiring picks.
    static std::string picked_port() {
        return server().has_capture_ports ? "system:capture_4" : "feed_";
    }
};

// What the table's readers rely on: the program's start-up makes exactly the
// calls of the table, in its order, and nothing else the injector wraps.
TEST_F(StartupCalls, MadeInTheOrderOfTheTable) {
    start_four_outputs();
    std::string log = fresh_fault_log();
    std::vector<std::string> env = injector_env(log);
    env.push_back("TUNORAK_TEST_LOG_CALLS=1");
    prog = spawn({program(), NAME}, env);
    ASSERT_TRUE(wait_logged(prog, log, "call gtk_main:1"))
        << "start-up never reached its main loop\n"
        << prog.err;
    Lines made, expected;
    for (const std::string &line : fault_lines(log))
        if (line.rfind("call ", 0) == 0) made.push_back(line.substr(5));
    for (const StartupCall &call : STARTUP_CALLS)
        expected.push_back(std::string(call.call) + ":" + std::to_string(call.nth));
    EXPECT_EQ(made, expected) << "the program's start-up no longer makes the calls of the table of "
                                 "start-up calls, tests/faults/startup_calls.h: change the table "
                                 "with the program";
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog, 10s));
    EXPECT_TRUE(exited_with(prog, 0));
}

// Every libjack function the program imports is a call of the table's, or
// one of those it names as made outside start-up: a new call cannot hide
// from the injector and the tests that read the table.
TEST_F(StartupCalls, EveryLibjackFunctionOfTheProgramIsInTheTable) {
    Child nm = spawn({"nm", "-D", "--undefined-only", program()});
    ASSERT_TRUE(wait_exit(nm, 10s));
    ASSERT_EQ(exit_code(nm), 0) << nm.err;
    Lines used;
    for (const std::string &line : lines(nm.out)) {
        size_t at = line.find(" jack_");
        if (at == std::string::npos) continue;
        std::string name = line.substr(at + 1);
        used.push_back(name.substr(0, name.find('@')));
    }
    EXPECT_GT(used.size(), 0u) << nm.out;
    for (const std::string &name : used) {
        bool named = startup_count(name.c_str()) > 0;
        for (const char *other : OTHER_LIBJACK_FUNCTIONS)
            named = named || name == other;
        EXPECT_TRUE(named) << "the program calls " << name
                           << ", which the table of start-up calls, tests/faults/startup_calls.h, "
                              "does not name: give it its rows there, in the order start-up makes "
                              "it, or list it among the functions used outside start-up";
    }
}

class ServerGone : public StartupCalls, public ::testing::WithParamInterface<Case> {};

// The program ends by its own exit with status 1, within a bound only a
// hang exceeds, with its lines written out; once it has heard that the
// server is gone it makes no call into the library (the injector holds the
// call it killed at until then, and writes down every call after).
TEST_P(ServerGone, KillAt) {
    const StartupCall &point = std::get<0>(GetParam());
    int sig = std::get<1>(GetParam());
    std::string log;
    bool ended = false;
    // Now and then a jackd started right after one was killed turns the
    // first client away ("Cannot open ... client") though it answered the
    // test's probe: that is a start-up that never reached the kill, and it
    // is tried again on a fresh server.
    for (int attempt = 0; attempt < 3; ++attempt) {
        start_four_outputs();
        log = fresh_fault_log();
        prog = spawn({program(), NAME}, kill_env(point.call, point.nth, sig, log));
        wait_logged(prog, log,
                    "killed " + std::string(point.call) + ":" + std::to_string(point.nth) +
                        " with signal " + std::to_string(sig));
        ended = wait_exit(prog, 10s);
        bool turned_away = ended && !fault_logged(log, "server gone") &&
                           prog.err.find("jack server not running?") != std::string::npos;
        if (!turned_away) break;
        RecordProperty("turned_away", attempt + 1);
        for (Child &f : feeders)
            stop(f, SIGKILL);
        feeders.clear();
        stop_server();
    }
    ASSERT_TRUE(fault_logged(log, "server gone"))
        << "the server was not killed there: the program made no such call\n"
        << prog.err;
    ASSERT_TRUE(ended) << "still running 10 s after the server was killed\n" << prog.err;
    ASSERT_TRUE(exited_with(prog, 1));

    std::vector<std::string> out = lines(prog.out), err = lines(prog.err);
    if (point.stage == NOT_JOINED) {
        // The line before the last: the last says why.
        EXPECT_EQ(err.size() < 2 ? "" : err[err.size() - 2], "jack server not running?")
            << prog.err;
    }
    if (point.stage >= RATE_WRITTEN) {
        EXPECT_NE(prog.out.find("engine sample rate: 48000\n"), std::string::npos) << prog.out;
    }
    if (point.stage >= PICKED) {
        const std::string picked = picked_port();
        bool found = false;
        for (const std::string &l : out)
            found = found || l.rfind(picked, 0) == 0;
        EXPECT_TRUE(found) << "the picked port's line is missing:\n" << prog.out;
    }
    expect_no_call_after_the_end(log);
    if (point.message) {
        size_t at = prog.err.find(point.message);
        ASSERT_NE(at, std::string::npos) << prog.err;
        // "cannot activate client" has no line break of its own.
        if (std::string(point.message).back() != '\n') {
            EXPECT_NE(prog.err.substr(at + strlen(point.message), 1), "\n") << prog.err;
        }
        // The wiring client's open, once the main client has heard that the
        // server is gone: the library says there is none (or, where it may
        // take the killed server's leftovers for a server, that it turned
        // the client away), and the line after says so in plain words.
        if (point.stage != NOT_JOINED &&
            std::string(point.message) == "jack server not running?\n") {
            size_t next = at + strlen(point.message);
            std::string said = prog.err.substr(next, prog.err.find('\n', next) - next);
            const char *other = server().killed_server_reason;
            if (other && said == other)
                RecordProperty("killed_server_reason", said);
            else
                EXPECT_EQ(said, server().no_server_reason) << prog.err;
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    const StartupCall &point = std::get<0>(info.param);
    return row_name(point) + (std::get<1>(info.param) == SIGKILL ? "_SIGKILL" : "_SIGTERM");
}

INSTANTIATE_TEST_SUITE_P(EveryStartupCall, ServerGone,
                         ::testing::Combine(::testing::ValuesIn(kill_points()),
                                            ::testing::Values(SIGKILL, SIGTERM)),
                         case_name);

// Every row the program's start-up watch bounds.
std::vector<StartupCall> watched_calls() {
    std::vector<StartupCall> calls;
    for (const StartupCall &call : STARTUP_CALLS)
        if (call.watched) calls.push_back(call);
    return calls;
}

std::string point_of(const StartupCall &call) {
    return std::string(call.call) + ":" + std::to_string(call.nth);
}

// What the program writes last on standard error for a call of this row
// that never came back: the step's line, and the reason after an open or
// where the step has no line.
std::string held_ending(const StartupCall &call) {
    bool open = std::string(call.call) == "jack_client_open";
    std::string said = call.held_line ? call.held_line : "";
    if (!call.held_line || open) said += watch_reason();
    return said;
}

// The start-up bound's tests, under the servers that run them
// (runs_start_up_bound_tests).
class StartupBound : public StartupCalls {
  protected:
    void SetUp() override {
        if (std::string why = start_up_bound_untested(); !why.empty()) GTEST_SKIP() << why;
        StartupCalls::SetUp();
    }
};

// Each watched row held by a program of its own, all at once against one
// server: each waits out the whole bound, and one after the other they
// would take minutes. Standard output is full and left unread until the
// program has given up on its call, so that the lines queued before it are
// still queued then: the watch's ending writes them.
class HeldCall : public StartupBound {
  protected:
    struct Held {
        StartupCall call;
        std::string log;
        std::string filler; // what filled its standard output
        int unread_fd;      // that output, not read while it is -1 in prog
        Child prog;
    };
    std::vector<Held> held;

    void TearDown() override {
        for (Held &h : held) {
            if (h.prog.out_fd < 0) h.prog.out_fd = h.unread_fd;
            stop(h.prog, SIGKILL);
        }
        StartupBound::TearDown();
    }

    // Starts a program that holds this call for good.
    void start_holding(const StartupCall &call) {
        std::string log = fresh_fault_log() + "." + std::to_string(held.size());
        std::remove(log.c_str());
        std::vector<std::string> env = injector_env(log);
        env.push_back("TUNORAK_TEST_HOLD_AT=" + point_of(call));
        std::string name = std::string(NAME) + "_" + std::to_string(held.size());
        Held h{call, log, "", -1, {}};
        h.prog = spawn_with_stream_full(1, {program(), name}, h.filler, env);
        h.unread_fd = h.prog.out_fd;
        h.prog.out_fd = -1;
        held.push_back(std::move(h));
    }

    static bool said_last(const Held &h) {
        std::string said = held_ending(h.call);
        const std::string &err = h.prog.err;
        return err.size() >= said.size() &&
               err.compare(err.size() - said.size(), said.size(), said) == 0;
    }

    // Reads each program's standard error until it has ended or said its
    // step's line, and from then on its standard output too, each in turn
    // a moment at a time: the watch's ending gives its lines a grace of a
    // few seconds, which a wait for another program would use up.
    void read_outputs_once_said(std::chrono::steady_clock::time_point deadline) {
        for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
            all = true;
            for (Held &h : held) {
                if (h.prog.out_fd >= 0) continue;
                auto ended_or_said = [&] { return h.prog.ended || said_last(h); };
                if (read_until(h.prog, ended_or_said, 10ms))
                    h.prog.out_fd = h.unread_fd;
                else
                    all = false;
            }
        }
    }
};

// A call of start-up that never comes back, the server still there: the
// program ends by its own exit with status 1 within its bound (and the
// grace its lines may take), the step's line and the reason last on
// standard error, the lines queued before the call written.
TEST_F(HeldCall, EndsWithTheStepsLine) {
    start_four_outputs();
    for (const StartupCall &call : watched_calls())
        start_holding(call);
    for (Held &h : held) {
        SCOPED_TRACE(point_of(h.call));
        ASSERT_TRUE(wait_logged(h.prog, h.log, "held " + point_of(h.call)))
            << "start-up never made that call\n"
            << h.prog.err;
        ASSERT_FALSE(h.prog.ended) << "ended before the call was held\n" << h.prog.err;
    }
    // Every call was held by now: each program has its bound from here on,
    // and more.
    auto bound = std::chrono::seconds(STARTUP_CALL_BOUND_SECONDS + 4);
    auto deadline = std::chrono::steady_clock::now() + bound;
    read_outputs_once_said(deadline);
    for (Held &h : held) {
        SCOPED_TRACE(point_of(h.call));
        if (h.prog.out_fd < 0) h.prog.out_fd = h.unread_fd;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ASSERT_TRUE(wait_exit(h.prog, std::max(left, std::chrono::milliseconds(0))))
            << "still running " << bound.count() << " s after a start-up call was held\n"
            << h.prog.err;
        EXPECT_TRUE(exited_with(h.prog, 1));
        EXPECT_TRUE(said_last(h)) << "standard error does not end with:\n"
                                  << held_ending(h.call) << "\nbut is:\n"
                                  << h.prog.err;
        std::string out = h.prog.out.substr(std::min(h.filler.size(), h.prog.out.size()));
        if (h.call.stage >= RATE_WRITTEN) {
            EXPECT_NE(out.find("engine sample rate: 48000\n"), std::string::npos) << out;
        }
        if (h.call.stage >= PICKED) {
            EXPECT_NE(out.find(picked_port()), std::string::npos) << out;
        }
    }
}

// The rows of the table the watch bounds, seven at a time: each group is
// slowed down in the start-up of a program of its own, the programs
// started at once.
constexpr size_t SLOWED_AT_ONCE = 7;
// Most of the bound: a call that takes this long still comes back in time.
constexpr int SLOW_CALL_MS = STARTUP_CALL_BOUND_SECONDS * 1000 * 7 / 10;

class SlowStart : public StartupBound {
  protected:
    struct Slowed {
        std::vector<std::string> points; // the calls it slows, as the injector names them
        std::string list;                // the same, as the injector takes them
        std::string log;
        std::string name;
        Child prog;
        Recorder *rec = nullptr;
    };
    std::vector<Slowed> slowed;

    void TearDown() override {
        for (Slowed &s : slowed) {
            stop(s.prog);
            close_recorder(s.rec);
        }
        StartupBound::TearDown();
    }

    void start_slowed(const std::vector<StartupCall> &group) {
        Slowed s;
        for (const StartupCall &call : group) {
            s.points.push_back(point_of(call));
            s.list += (s.list.empty() ? "" : ",") + point_of(call);
        }
        s.log = fresh_fault_log() + "." + std::to_string(slowed.size());
        std::remove(s.log.c_str());
        s.name = std::string(NAME) + "_" + std::to_string(slowed.size());
        std::vector<std::string> env = injector_env(s.log);
        env.push_back("TUNORAK_TEST_DELAY_AT=" + s.list);
        env.push_back("TUNORAK_TEST_DELAY_MS=" + std::to_string(SLOW_CALL_MS));
        s.prog = spawn({program(), s.name}, env);
        slowed.push_back(std::move(s));
    }

    // Its sound, through a recorder of its own: heard, then half a second
    // of it one whole run of the 262 Hz table after another.
    void expect_sound(Slowed &s) {
        s.rec = start_recorder(3, ("rec_" + s.name).c_str());
        ASSERT_NE(s.rec, nullptr);
        ASSERT_EQ(record_from(watcher, s.rec, s.name + ":output"), 0);
        ASSERT_TRUE(retry_until([&] { return sound_heard(s.rec); }, 20s)) << recorder_state(s.rec);
        size_t settled = s.rec->recorded.load() + 8 * jack_get_buffer_size(watcher);
        ASSERT_TRUE(wait_recorded(s.rec, settled + 48000 / 2)) << recorder_state(s.rec);
        ToneCheck t = follow_tone(s.rec, {expected_table(48000, 262)}, settled);
        EXPECT_TRUE(t.ok) << t.failure;
    }
};

// A slow but working server: each watched call held for most of the bound
// before it is made. Each program starts, wires itself and sounds as
// usual, and says nothing of it.
TEST_F(SlowStart, StartsWiresAndSounds) {
    ServerOptions options;
    options.capture = 4; // every call of the wiring is made
    start_graph(options, 3);
    start_feeders();
    std::vector<StartupCall> all = watched_calls();
    for (size_t first = 0; first < all.size(); first += SLOWED_AT_ONCE)
        start_slowed(std::vector<StartupCall>(
            all.begin() + first, all.begin() + std::min(all.size(), first + SLOWED_AT_ONCE)));
    auto slowest = std::chrono::milliseconds(SLOW_CALL_MS * SLOWED_AT_ONCE) + 20s;
    auto wired_or_ended = [&] {
        for (Slowed &s : slowed) {
            keep_reading(s.prog, 0ms);
            if (s.prog.ended) return true;
        }
        return wiring_clients_gone.load() >= static_cast<int>(slowed.size());
    };
    retry_until(wired_or_ended, slowest);
    for (Slowed &s : slowed) {
        SCOPED_TRACE("slowed: " + s.list);
        ASSERT_FALSE(s.prog.ended) << "ended with status " << s.prog.status << "\n" << s.prog.err;
    }
    ASSERT_GE(wiring_clients_gone.load(), static_cast<int>(slowed.size()))
        << "not every wiring ended";
    for (Slowed &s : slowed) {
        SCOPED_TRACE("slowed: " + s.list);
        for (const std::string &point : s.points)
            EXPECT_TRUE(fault_logged(s.log, "delayed " + point)) << point;
        std::vector<std::string> playback = connections(s.name + ":output");
        for (const char *port : {"system:playback_1", "system:playback_2"})
            EXPECT_NE(std::find(playback.begin(), playback.end(), port), playback.end())
                << port << " not connected: " << testing::PrintToString(playback);
        ASSERT_NO_FATAL_FAILURE(expect_sound(s));
        keep_reading(s.prog, 0ms);
        EXPECT_EQ(without_leaving_noise(s.prog.err), "");
    }
}

} // namespace
