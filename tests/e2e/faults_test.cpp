// End to end under faults and bad input: ports and memory refused, MIDI
// floods, odd client names, and a long storm of retunes.
#include "fault_injection.h"
#include "fixture.h"
#include "startup_calls.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

using Lines = std::vector<std::string>;
using Faults = ProgramTest;

bool failed_an_allocation(const std::string &log) {
    for (const std::string &line : fault_lines(log))
        if (line.rfind("failed allocation", 0) == 0) return true;
    return false;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A server whose port table is nearly full (jackd -p): the port that does not
// fit ends start-up with status 1, and the message names it.
TEST_F(Faults, PortThatCannotBeRegistered) {
    if (!server().limits_ports)
        GTEST_SKIP() << server().title << " has no limit on its ports that a test can set";
    const struct {
        const char *limit;
        const char *message;
    } cases[] = {
        {"5", "cannot register port \"output\""}, // full with the server's own four
        {"6", "cannot register port \"in\""},     // room for one more
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("-p ") + c.limit);
        ServerOptions options;
        // JACK1's table of a given size has room for one port more than jackd's.
        options.extra = {"-p", std::to_string(std::stoi(c.limit) - server().extra_port_room)};
        start_server(options);
        Child p = spawn({program(), NAME});
        // It ends within its start-up: the bound is a start-up's.
        ASSERT_TRUE(wait_exit(p, 20s)) << "hangs";
        ASSERT_TRUE(exited_with(p, 1));
        EXPECT_NE(p.out.find("engine sample rate: 48000\n"), std::string::npos) << p.out;
        EXPECT_EQ(lines(p.err).empty() ? "" : lines(p.err).back(), c.message) << p.err;
        stop_server();
    }
}

// The first table's memory refused, by failing the program's first
// allocation after it has registered its ports: status 1 by its own exit.
TEST_F(Faults, FirstTableCannotBeAllocated) {
#ifdef TUNORAK_E2E_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime owns the allocator here";
#endif
    start_server();
    std::string log = fresh_fault_log();
    constexpr StartupCall last_port = last_startup_call("jack_port_register");
    Child p = spawn({program(), NAME}, fail_alloc_env(last_port.call, last_port.nth, 1, log));
    ASSERT_TRUE(wait_exit(p, 20s)) << "hangs"; // within its start-up, so a start-up's bound
    ASSERT_TRUE(failed_an_allocation(log)) << "no allocation was failed";
    ASSERT_TRUE(exited_with(p, 1));
    EXPECT_NE(p.out.find("engine sample rate: 48000\n"), std::string::npos) << p.out;
    EXPECT_EQ(lines(p.err).empty() ? "" : lines(p.err).back(), "memory allocation failed") << p.err;
}

// A retune whose memory cannot be had, whichever of its allocations is
// refused (the first of them, the second, ... until one is not there):
// "memory allocation failed", the previous tone plays on bit for bit, and
// the next retune goes through.
TEST_F(Faults, RetuneWithoutMemoryKeepsThePreviousTone) {
#ifdef TUNORAK_E2E_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime owns the allocator here";
#endif
    const std::vector<float> t262 = expected_table(48000, 262), t302 = expected_table(48000, 302),
                             t322 = expected_table(48000, 322);
    int refused = 0;
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " after the retune's line refused");
        start_graph({}, 4);
        std::string log = fresh_fault_log();
        start_program({NAME}, fail_alloc_env("retune_line", 1, nth, log));
        connect_probes();
        send_midi(midi, {0xB0, 7, 40});
        ASSERT_TRUE(wait_for_lines({"Missatge CC", "7", "40", "el valor és 302"})) << prog.err;
        keep_reading(prog, 300ms);
        bool failed = failed_an_allocation(log);
        jack_nframes_t second_sent = wait_sent(midi, send_midi(midi, {0xB0, 7, 60}));
        // The source has counted the message; the recorder may not have
        // taken that cycle yet.
        ASSERT_TRUE(wait_recorded_past(rec, second_sent))
            << "sent at frame " << second_sent << ", " << recorder_state(rec);
        size_t second_at = recorded_index(rec, second_sent);
        ASSERT_NE(second_at, SIZE_MAX)
            << "sent at frame " << second_sent << ", " << recorder_state(rec);
        ASSERT_TRUE(wait_for_lines({"Missatge CC", "7", "60", "el valor és 322"})) << prog.err;
        keep_reading(prog, 300ms);
        ASSERT_FALSE(prog.ended) << "ended with status " << prog.status << "\n" << prog.err;
        if (!failed) {
            // No such allocation: the first retune went through as usual.
            EXPECT_EQ(prog.err, "");
            ToneCheck t = follow({t262, t302, t322});
            EXPECT_TRUE(t.ok) << t.failure;
            EXPECT_EQ(t.switches.size(), 2u);
            break;
        }
        ++refused;
        EXPECT_EQ(prog.err, "memory allocation failed\n");
        // One switch, from 262 straight to 322, after the second retune.
        ToneCheck t = follow({t262, t322});
        EXPECT_TRUE(t.ok) << t.failure;
        ASSERT_EQ(t.switches.size(), 1u);
        EXPECT_GE(t.switches[0], second_at);
        TearDown();
    }
    EXPECT_GT(refused, 0) << "the retune made no allocation of its own";
}

TEST_F(Faults, ClientNames) {
    start_graph({}, 1, false);
    const std::string long_name(70, 'n');
    // The longest name every server takes: jack_client_name_size() counts
    // the terminating null, and jackd's limit is one byte below that again
    // (JACK1's is 32 bytes, jackd's 63).
    const std::string longest(jack_client_name_size() - 2, 'x');
    const struct {
        std::string name;
        bool joins;
    } cases[] = {
        {"", true},
        {longest, true},
        // Longer than jackd and JACK1 take; PipeWire's JACK takes it.
        {long_name, !server().refuses_long_names},
        {"with:colon", true},
        {"\xff\xfe-not-utf8", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        Child p = spawn({program(), c.name});
        if (c.joins) {
            ASSERT_TRUE(wait_for_output(p, "engine sample rate: 48000\n")) << p.err;
            keep_reading(p, 200ms);
            EXPECT_FALSE(p.ended);
            unsigned long w = find_window("Glimmerbox");
            ASSERT_NE(w, 0u);
            close_window(w);
            ASSERT_TRUE(wait_exit(p));
            EXPECT_TRUE(exited_with(p, 0));
        } else {
            ASSERT_TRUE(wait_exit(p));
            ASSERT_TRUE(exited_with(p, 1));
            std::vector<std::string> err = lines(p.err);
            ASSERT_GE(err.size(), 2u) << p.err;
            EXPECT_EQ(err[err.size() - 2], "jack server not running?"); // and why, last
        }
        stop(p);
    }
}

TEST_F(Faults, SecondInstanceUnderTheSameNameGetsAnotherOne) {
    if (!server().renames_taken_names)
        GTEST_SKIP() << server().title
                     << " gives a second client the name it asked for, taken or not "
                        "(WiringGraph.TakenNameForTheSecondClientStillWiresTheInput)";
    start_graph({}, 1, false);
    start_program();
    Child second = spawn({program(), NAME});
    ASSERT_TRUE(wait_for_output(second, "engine sample rate: 48000\n")) << second.err;
    auto joined = [&] { return port_exists("e2e-01:output"); };
    ASSERT_TRUE(read_until(second, joined, 20s));
    EXPECT_TRUE(port_exists("e2e:output"));
    stop(second);
}

// 64 messages in every period of 64 frames for 10 s, of every kind and
// size: every reported line whole and in order.
TEST_F(Faults, MidiFlood) {
    if (64 < server().drops_cycles_below)
        GTEST_SKIP() << server().title << " loses cycles at 64 frames for every client";
    start_graph({64, 2, 2, {}}, 16);
    start_program();
    connect_probes();
    // Standard output is read all along.
    const size_t from = rec->recorded.load();
    Flood flood = run_mixed_flood(midi, prog, 10s);
    ASSERT_TRUE(flood.drained) << "the flood's lines did not all come within 20 s";
    const uint32_t periods_sent = flood.periods;

    // Every cycle lost by any client during the flood, the program's own
    // included: those the recorder missed or ran in twice, and those the
    // server reported. Recorded, not asserted: lost cycles are timing; the
    // benchmarks set them beside those of the same load without the program.
    const unsigned irregular = irregular_periods(rec, from), xruns = xruns_since(rec, from);
    const unsigned lost = irregular + xruns;
    RecordProperty("irregular_periods", static_cast<int>(irregular));
    RecordProperty("xruns", static_cast<int>(xruns));
    ASSERT_EQ(midi->unsent.load(), 0u) << "the flood did not fit the port's buffer";

    // Each period's 32 reported messages whole, in slot order, periods in
    // order. Where a cycle is lost the server may run the program before
    // the source has written all of that period's messages, or after it
    // began the next, or with the source's buffer of the cycle before
    // (jackd runs clients asynchronously then): a period may be seen cut
    // short, begun late or twice. One lost cycle can so break the run of
    // slots up to three times (the end of the period before it, the start
    // of the one after, a period seen again); where no cycle was lost, never.
    Lines out = lines(prog.out.substr(sync_end, flood.out_end - sync_end));
    int last_slot = -1;
    uint32_t groups = 0, retunes = 0, cut = 0, last_period = 0;
    std::string where; // the first breaks, for the failure message
    for (size_t i = 0; i < out.size();) {
        if (out[i].rfind("el valor és ", 0) == 0) {
            ++retunes;
            ++i;
            continue;
        }
        ASSERT_LE(i + 3, out.size()) << "a cut report at line " << i;
        bool note = out[i] == "Note on";
        ASSERT_TRUE(note || out[i] == "Missatge CC") << "line " << i << ": " << out[i];
        uint32_t p = std::stoul(out[i + 1]);
        int slot = std::stoi(out[i + 2]);
        ASSERT_EQ(slot % 4, note ? 0 : 1) << "line " << i;
        unsigned breaks = 0;
        if (last_slot < 0 || p != last_period) {
            if (last_slot >= 0 && (last_slot != 61 || p != ((last_period + 1) & 0x7F))) ++breaks;
            if (slot != 0) ++breaks;
        } else if (slot != last_slot + (note ? 3 : 1)) {
            ++breaks; // a period seen again from a stale buffer, or a gap
        }
        if (breaks && cut < 8)
            where += " line " + std::to_string(i) + ": period " + std::to_string(last_period) +
                     " slot " + std::to_string(last_slot) + " to " + std::to_string(p) + " slot " +
                     std::to_string(slot) + ";";
        cut += breaks;
        last_period = p;
        last_slot = slot;
        ++groups;
        i += 3;
    }
    EXPECT_LE(cut, 3 * lost) << "periods cut short where no cycle was lost (" << irregular
                             << " irregular periods recorded, " << xruns
                             << " xruns reported):" << where;
    EXPECT_GT(groups, periods_sent * 32 * 9 / 10);
    EXPECT_GT(retunes, 0u);
    EXPECT_EQ(prog.err, "");
    RecordProperty("reports", static_cast<int>(groups));
    RecordProperty("periods_cut_short", static_cast<int>(cut));

    // The sound meanwhile: every period one whole run of a table, each
    // carrying the position on, but where the lost cycles explain a break.
    std::vector<std::vector<float>> tables;
    for (int tone = 262; tone <= 362; ++tone)
        tables.push_back(expected_table(48000, tone));
    ToneCheck t = follow_any(rec, tables, from);
    EXPECT_TRUE(t.ok) << t.failure;
    RecordProperty("tone_breaks", static_cast<int>(t.resyncs));
}

// The first retune line that comes before the report of the Control Change
// whose value it gives ("line N: el valor és T"), or empty. A retune gives
// the latest value handed over when the main loop took it, one whose
// report was handed over ahead of it: so its report is among those after
// the one the retune before it gave. (The storm's values differ within any
// 101 in a row, so a value found is that of its own report.)
std::string retune_ahead_of_its_report(const Lines &out) {
    std::vector<int> values; // of the Control Changes reported so far
    size_t from = 0;         // the first report the next retune may follow
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == "Missatge CC" && i + 2 < out.size()) {
            values.push_back(std::stoi(out[i + 2]));
            i += 2;
        } else if (out[i].rfind("el valor és ", 0) == 0) {
            int value = std::stoi(out[i].substr(std::strlen("el valor és "))) - 262;
            auto found = std::find(values.begin() + from, values.end(), value);
            if (found == values.end()) return "line " + std::to_string(i) + ": " + out[i];
            from = found - values.begin() + 1;
        }
    }
    return "";
}

// 1,500 bursts of three Control Changes, one burst every 6 ms, each moving
// the slider: memory stays flat, the sound stays a whole run of one table
// in every period, and every retune line comes after the three lines of
// the Control Change it comes from, though the period brought others after
// it.
TEST_F(Faults, RetuneStorm) {
    if (server().default_period > 256)
        GTEST_SKIP() << "a period of " << server().title << "'s " << server().default_period
                     << " frames takes three or four of these Control Changes, too few switches "
                        "to tell a storm by";
    start_graph({}, 11);
    start_program();
    connect_probes();
    std::vector<std::vector<float>> tables;
    for (int tone = 262; tone <= 362; ++tone)
        tables.push_back(expected_table(48000, tone));
    long warm = 0;
    for (int i = 0; i < 1500; ++i) {
        for (int k = 0; k < 3; ++k)
            send_midi(midi, {0xB0, 7, static_cast<uint8_t>(((3 * i + k) * 37) % 101)}, k);
        keep_reading(prog, 6ms);
        if (i == 200) warm = resident_kib(prog.pid);
    }
    keep_reading(prog, 200ms);
    long end = resident_kib(prog.pid);
    RecordProperty("rss_growth_kib", static_cast<int>(end - warm));
#ifndef TUNORAK_E2E_SANITIZED // AddressSanitizer holds freed memory back on purpose
    EXPECT_LT(end - warm, 512) << "resident memory grew from " << warm << " to " << end << " KiB";
#endif
    ToneCheck t = follow_any(rec, tables, settled_at);
    EXPECT_TRUE(t.ok) << t.failure;
    EXPECT_GT(t.switches.size(), 500u);
    EXPECT_FALSE(prog.ended);
    Lines out = out_lines();
    EXPECT_GT(std::count_if(out.begin(), out.end(),
                            [](const std::string &l) { return l.rfind("el valor és ", 0) == 0; }),
              500);
    EXPECT_EQ(retune_ahead_of_its_report(out), "")
        << "a retune line ahead of the report of its Control Change";
}

} // namespace
