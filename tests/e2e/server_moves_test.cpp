// End to end: the server changes under the running program - its rate, the
// driver the program runs from.
#include "fault_injection.h"
#include "fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
using ServerMoves = ProgramTest;
// The server's moves forced by the test, the injector watching each period
// (the suite's name labels it faults).
using ServerMovesFaults = ServerMoves;

// Periods [first, end) of a recording, as a recording of their own, with
// the xrun notices that came meanwhile.
std::unique_ptr<Recorder> slice(const Recorder *r, size_t first, size_t end) {
    auto part = std::make_unique<Recorder>();
    size_t from = 0, to = 0;
    for (size_t p = 0; p < end; ++p)
        (p < first ? from : to) += r->period_sizes[p];
    part->samples.assign(r->samples.begin() + from, r->samples.begin() + from + to);
    part->period_frames.assign(r->period_frames.begin() + first, r->period_frames.begin() + end);
    part->period_sizes.assign(r->period_sizes.begin() + first, r->period_sizes.begin() + end);
    part->recorded.store(to);
    part->periods.store(end - first);
    for (size_t n = 0; n < std::min<size_t>(r->xruns.load(), r->xrun_at.size()); ++n)
        if (r->xrun_at[n] >= from && r->xrun_at[n] < from + to)
            part->xrun_at.push_back(r->xrun_at[n] - from);
    part->xruns.store(static_cast<unsigned>(part->xrun_at.size()));
    return part;
}

// The server changes its rate under the program: the table made at 48 kHz
// plays on untouched at the new rate, no period of the program's silent,
// and the next retune makes its table for the new rate.
TEST_F(ServerMovesFaults, RateChangeKeepsTheTableUntilTheNextRetune) {
    if (!server().changes_rate_under_clients)
        GTEST_SKIP() << server().title
                     << " keeps the rate it started with under a running client (only PipeWire's "
                        "server changes it here)";
    start_graph({1024, 0, 2, {}}, 6);
    NotesFile notes;
    std::vector<std::string> env = injector_env(fresh_fault_log());
    env.push_back(notes.env());
    start_program({NAME}, env);
    connect_probes();
    ASSERT_TRUE(recorded(rec->recorded.load() + 48000 / 2));
    Child force = spawn({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"});
    ASSERT_TRUE(wait_exit(force));
    ASSERT_EQ(exit_code(force), 0) << force.err;
    ASSERT_TRUE(wait_for_output(prog, "the sample rate is now 44100/sec\n")) << prog.out;
    ASSERT_TRUE(recorded(rec->recorded.load() + 44100 / 2));
    wait_sent(midi, send_midi(midi, {0xB0, 7, 1}));
    ASSERT_TRUE(wait_for_output(prog, "el valor és 263\n")) << prog.out;
    wait_sent(midi, send_midi(midi, {0xB0, 7, 0}));
    ASSERT_TRUE(wait_for_output(prog, "el valor és 262\n")) << prog.out;
    ASSERT_TRUE(recorded(rec->recorded.load() + 44100 / 2));

    // PipeWire's libjack may deliver the new rate twice (0.3.65 does):
    // one line or two, and nothing else until the Control Changes.
    Lines out = out_lines();
    size_t told = 0;
    while (told < out.size() && out[told] == "the sample rate is now 44100/sec")
        ++told;
    EXPECT_GE(told, 1u);
    EXPECT_LE(told, 2u);
    RecordProperty("rate_lines", static_cast<int>(told));
    EXPECT_EQ(Lines(out.begin() + told, out.end()),
              (Lines{"Missatge CC", "7", "1", "el valor és 263", "Missatge CC", "7", "0",
                     "el valor és 262"}));

    // What the program wrote, as the injector saw each of its callbacks
    // fill its output: sound in every one, across the change too.
    EXPECT_GT(notes.seen().callbacks.load(), 0u);
    EXPECT_EQ(notes.seen().silent_callbacks.load(), 0u)
        << "the program's output was silent in a callback (the last at frame "
        << notes.seen().last_silent_frame.load() << ")";

    // PipeWire 0.3.65 keeps the latency in time: 1024 frames at 48 kHz
    // become 512 at 44.1 kHz. PipeWire 1.4, whose sink here must reopen its
    // device at the new rate, keeps the 1024 frames. While it reconfigures
    // the graph the links carry silence for a few cycles, more on a loaded
    // machine, some of them with stray frame times, while the program's
    // callback runs on and writes sound (checked above): that silence is
    // the server's, and is only recorded. Each side is checked on its own.
    const size_t periods = rec->periods.load();
    auto start_of = [&](size_t p) {
        size_t first = 0;
        for (size_t q = 0; q < p; ++q)
            first += rec->period_sizes[q];
        return first;
    };
    auto silent = [&](size_t p) {
        auto begin = rec->samples.begin() + start_of(p);
        return std::all_of(begin, begin + rec->period_sizes[p], [](float v) { return v == 0; });
    };
    size_t before = 0, after;
    while (before < periods && rec->period_sizes[before] == 1024 &&
           (start_of(before) < settled_at || !silent(before)))
        ++before;
    // The silence may begin a cycle or two before the periods shrink (it
    // does on a loaded machine).
    while (before > 0 && silent(before - 1))
        --before;
    for (after = before; after < periods && silent(after);)
        ++after;
    RecordProperty("silent_periods_at_the_change", static_cast<int>(after - before));
    ASSERT_LT(after, periods);
    const unsigned size_at44 = rec->period_sizes[after];
    EXPECT_TRUE(size_at44 == 512 || size_at44 == 1024) << size_at44;
    for (size_t p = after; p < periods; ++p)
        ASSERT_EQ(rec->period_sizes[p], size_at44) << "period " << p;
    const std::vector<float> T262 = expected_table(48000, 262);
    ASSERT_EQ(T262.size(), 183u);
    std::unique_ptr<Recorder> part48 = slice(rec, 0, before);
    ToneCheck at48 = follow_tone(part48.get(), {T262}, settled_at);
    ASSERT_TRUE(at48.ok) << at48.failure;
    EXPECT_LE(at48.resyncs, 2 * lost_cycles(part48.get(), settled_at));

    // At 44.1 kHz: the 48 kHz table from the first sound on, then the
    // tables of the new rate (168 entries for 262).
    std::vector<float> T262_44 = expected_table(44100, 262);
    ASSERT_EQ(T262_44.size(), 168u);
    std::unique_ptr<Recorder> part44 = slice(rec, after, periods);
    ToneCheck at44 = follow_tone(part44.get(), {T262, expected_table(44100, 263), T262_44});
    ASSERT_TRUE(at44.ok) << at44.failure;
    ASSERT_EQ(at44.switches.size(), 2u);
    EXPECT_GT(at44.switches[0] - at44.start, 44100u / 4); // until the first Control Change
    EXPECT_LE(at44.resyncs, 2 * lost_cycles(part44.get()));
}

// A numbered Note On in every period while the program moves between
// drivers (its playback links cut and made again): the first cycle after a
// move may bring the previous cycle's frame time with new input, and every
// Note On that reached the program is reported once.
TEST_F(ServerMovesFaults, DriverMovesDropNoNoteOn) {
    if (!server().moves_clients_between_drivers)
        GTEST_SKIP() << server().title
                     << " does not move a client from one driver to another as its links change "
                        "(only PipeWire does)";
    start_graph({256, 0, 2, {}}, 2);
    NotesFile notes;
    std::vector<std::string> env = injector_env(fresh_fault_log());
    env.push_back(notes.env());
    start_program({NAME}, env);
    connect_probes();
    midi->flood_per_period.store(1);
    const char *sinks[] = {"system:playback_1", "system:playback_2"};
    for (int move = 0; move < 40 && notes.seen().repeats_with_new_input.load() < 3; ++move) {
        for (const char *sink : sinks)
            move % 2 ? jack_connect(watcher, "e2e:output", sink)
                     : jack_disconnect(watcher, "e2e:output", sink);
        keep_reading(prog, 100ms);
    }
    midi->flood_per_period.store(0);
    keep_reading(prog, 300ms);
    close_and_expect_each_note_reported_once(prog, notes);
    if (HasFatalFailure()) return;
    // PipeWire 0.3 gives the first cycle after a move the previous frame
    // time on a quiet machine, but not at every move, nor under load (none
    // in 40 moves with every CPU busy), and 1.4 gives none: a run in which
    // no move brought one has still checked every note, and says it did not
    // meet the case.
    if (notes.seen().repeats_with_new_input.load() == 0)
        GTEST_SKIP() << "no driver move brought a repeated frame time with new input under this "
                     << server().title << " (" << notes.seen().repeats.load()
                     << " repeated frame times in " << notes.seen().callbacks.load()
                     << " callbacks)";
}

} // namespace
