// The end-to-end tests' tone checker on recordings made up here: what it
// must accept, what it must refuse, and the server's glitches it lets by.
#include "tone_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Table = std::vector<float>;

constexpr uint32_t P = 64;                  // frames in a period
const Table A = expected_table(48000, 262); // 183 entries
const Table B = expected_table(48000, 362); // 132
const Table C = expected_table(48000, 300); // 160
const Table W = expected_table(48000, 355); // 135: a table the program should not play

// One period as the program plays it.
struct Step {
    const Table *table; // nullptr: silence, the recorder not connected yet
    int jump = 0;       // read position moved on by this much first
    bool reset = false; // read position set to 0 first
    uint32_t split = 0; // the table takes over at this frame, not at 0
};

// The program's side of the recording: the renderer's rules, frame by frame.
struct Stream {
    std::vector<float> samples;
    std::vector<jack_nframes_t> frames; // frame time of each period
    std::vector<size_t> xrun_at;        // the server's xrun notices, as the recorder counts them
    uint32_t offset = 36;
    const Table *playing = &A;

    void period(const Step &s) {
        frames.push_back(static_cast<jack_nframes_t>(frames.size() * P));
        if (!s.table) {
            samples.insert(samples.end(), P, 0.0f);
            return;
        }
        if (s.reset) offset = 0;
        offset += s.jump;
        for (uint32_t i = 0; i < P; ++i) {
            if (i == s.split) playing = s.table;
            if (offset >= playing->size()) offset = 0;
            samples.push_back((*playing)[offset]);
            offset = (offset + 1) % playing->size();
        }
    }
};

// Two periods of silence, then 262 Hz from entry 36, 362 Hz (164 is past its
// end: restarts at 0), 262 Hz again (60 carried over), 300 Hz (5 carried).
std::vector<Step> reference() {
    return {{nullptr}, {nullptr}, {&A}, {&A}, {&B}, {&B}, {&B}, {&A}, {&A}, {&C}, {&C}};
}
const std::vector<Table> TABLES = {A, B, A, C};
const std::vector<size_t> SWITCHES = {4 * P, 7 * P, 9 * P};

Stream play(const std::vector<Step> &steps) {
    Stream s;
    for (const Step &step : steps)
        s.period(step);
    return s;
}

std::unique_ptr<Recorder> recording(const Stream &s) {
    auto r = std::make_unique<Recorder>();
    r->samples = s.samples;
    r->period_frames = s.frames;
    r->period_sizes.assign(s.frames.size(), P);
    r->recorded = s.samples.size();
    r->periods = s.frames.size();
    r->xrun_at = s.xrun_at;
    r->xruns = static_cast<unsigned>(s.xrun_at.size());
    return r;
}

// The recorder missed the cycle before period p: a gap in its frame time.
void lose_cycle_before(Stream &s, size_t p) {
    for (size_t q = p; q < s.frames.size(); ++q)
        s.frames[q] += P;
}

// JACK1's frame time as it jumps before period p, after a cycle it skipped
// for a late wake-up: moved on by the period skipped, the period itself, and
// the time from the expected wake-up to an earlier one, reckoned unsigned.
constexpr jack_nframes_t JACK1_JUMP = 3018477326u; // as one was seen, at 256 frames
void jump_before(Stream &s, size_t p) {
    for (size_t q = p; q < s.frames.size(); ++q)
        s.frames[q] += JACK1_JUMP;
}

// The server reported an xrun once period p had been recorded; the
// recorder's frame times show nothing amiss.
void notice_xrun_after(Stream &s, size_t p) { s.xrun_at.push_back((p + 1) * P); }

// Frame times as the recorder sees them, in periods: what the server lost
// counts, and only from `from` on.
TEST(LostCycles, CountsEveryIrregularPeriodAndEveryXrunNotice) {
    const struct {
        const char *name;
        std::vector<jack_nframes_t> frames; // in periods
        std::vector<size_t> xrun_at;        // in periods recorded
        size_t from;                        // in periods
        unsigned irregular, xruns;
    } cases[] = {
        {"regular", {0, 1, 2, 3, 4}, {}, 0, 0, 0},
        {"one cycle missed", {0, 1, 3, 4}, {}, 0, 1, 0},
        {"three cycles missed", {0, 1, 5, 6}, {}, 0, 3, 0},
        {"a frame time seen twice", {0, 1, 1, 2, 3}, {}, 0, 1, 0},
        {"twice, then one missed", {0, 1, 1, 3, 4}, {}, 0, 2, 0},
        {"a frame time gone back", {0, 1, 2, 1, 3}, {}, 0, 2, 0},
        {"the server's frame time jumped",
         {0, 1, 2, JACK1_JUMP / P, JACK1_JUMP / P + 1},
         {},
         0,
         1,
         0},
        {"notices only", {0, 1, 2, 3}, {1, 3}, 0, 0, 2},
        {"lost before from", {0, 2, 3, 4, 5}, {1}, 3, 0, 0},
        {"lost after from", {0, 1, 2, 3, 5}, {4}, 3, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        for (jack_nframes_t f : c.frames)
            r.period_frames.push_back(f * P);
        r.samples.assign(c.frames.size() * P, 0.0f);
        r.recorded = r.samples.size();
        r.periods = c.frames.size();
        for (size_t at : c.xrun_at)
            r.xrun_at.push_back(at * P);
        r.xruns = static_cast<unsigned>(c.xrun_at.size());
        EXPECT_EQ(irregular_periods(&r, c.from * P), c.irregular);
        EXPECT_EQ(xruns_since(&r, c.from * P), c.xruns);
        EXPECT_EQ(lost_cycles(&r, c.from * P), c.irregular + c.xruns);
    }
}

// Notices beyond the recorder's room for their places still count.
TEST(LostCycles, NoticesBeyondTheirRoomCount) {
    Recorder r;
    r.xrun_at = {0};
    r.xruns = 3;
    EXPECT_EQ(xruns_since(&r, 10), 2u);
}

TEST(ToneCheck, FollowsARightStreamAcrossRetunes) {
    Stream s = play(reference());
    ToneCheck t = follow_tone(recording(s).get(), TABLES);
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_EQ(t.start, 2 * P);
    EXPECT_EQ(t.end, s.samples.size());
    EXPECT_EQ(t.switches, SWITCHES);
    EXPECT_EQ(t.lost, 0u);
    EXPECT_EQ(t.resyncs, 0u);

    ToneCheck any = follow_any(recording(s).get(), {A, B, C});
    ASSERT_TRUE(any.ok) << any.failure;
    EXPECT_EQ(any.switches, SWITCHES);
}

// A cycle the recorder missed while the program's callback was skipped too:
// the tone goes on where it was, and the lost cycle is counted.
TEST(ToneCheck, ToneGoingOnWhereItWasOverALostCycle) {
    Stream s = play(reference());
    lose_cycle_before(s, 5);
    ToneCheck t = follow_tone(recording(s).get(), TABLES);
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_EQ(t.switches, SWITCHES);
    EXPECT_EQ(t.lost, 1u);
    EXPECT_EQ(t.resyncs, 0u);
}

// The server's frame time jumped (JACK1) while a cycle was skipped for
// every client: the tone goes on where it was, one cycle lost.
TEST(ToneCheck, ToneGoingOnAcrossTheServersFrameTimeJump) {
    Stream s = play(reference());
    jump_before(s, 6);
    ToneCheck t = follow_tone(recording(s).get(), TABLES);
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_EQ(t.switches, SWITCHES);
    EXPECT_EQ(t.lost, 1u);
    EXPECT_EQ(t.resyncs, 0u);
    EXPECT_EQ(frame_time_jumps(recording(s).get()), 1u);
}

// A recording read while it goes on, between the period callback's two
// stores: one period more counted than frames. The check reads the periods
// and the frames in them, not the count of frames.
TEST(ToneCheck, RecordingReadBetweenItsTwoCounts) {
    Stream s = play(reference());
    std::unique_ptr<Recorder> r = recording(s);
    r->recorded = s.samples.size() - P;
    ToneCheck t = follow_tone(r.get(), TABLES);
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_EQ(t.end, s.samples.size());
    EXPECT_EQ(t.switches, SWITCHES);
    ToneCheck any = follow_any(r.get(), {A, B, C});
    ASSERT_TRUE(any.ok) << any.failure;
    EXPECT_EQ(irregular_periods(r.get()), 0u);
    EXPECT_EQ(recorded_index(r.get(), 5 * P), 5 * P);
}

// Where a frame time falls in a recording: at the period that began there,
// in a gap after the period before it, or nowhere; across the server's jump
// too, and the jump said in the failure message.
TEST(RecordedIndex, FindsThePeriodOfAFrameTime) {
    Stream s = play(reference()); // 11 periods
    lose_cycle_before(s, 3);      // frame time 3 P missed
    jump_before(s, 8);            // periods 8 to 10 after the jump
    std::unique_ptr<Recorder> r = recording(s);
    // Two jumps take the frame time from some 2^31 behind the periods
    // before them to some 2^31 ahead: no gap that holds their frame times.
    Stream twice = s;
    jump_before(twice, 10);
    for (jack_nframes_t frame : {0u, 5u * P, 3u * P, 8u * P})
        EXPECT_EQ(recorded_index(recording(twice).get(), frame), recorded_index(r.get(), frame))
            << "frame " << frame;
    const struct {
        const char *name;
        jack_nframes_t frame;
        size_t index;
    } cases[] = {
        {"the first period", 0, 0},
        {"a period before the jump", 5 * P, 4 * P},
        {"the cycle missed", 3 * P, 2 * P},
        {"within a period", 5 * P + 10, 4 * P},
        {"the last before the jump", 8 * P, 7 * P},
        {"the first after the jump", 9 * P + JACK1_JUMP, 8 * P},
        {"the last period", 11 * P + JACK1_JUMP, 10 * P},
        {"after the recording", 12 * P + JACK1_JUMP, SIZE_MAX},
        {"before the recording", static_cast<jack_nframes_t>(-P), SIZE_MAX},
        {"between the jump's two sides", 9 * P, SIZE_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recorded_index(r.get(), c.frame), c.index);
    }
    EXPECT_EQ(frame_times(r.get()),
              "periods recorded from frame 0 to frame " + std::to_string(11 * P + JACK1_JUMP) +
                  ", with 1 jumps of the server's frame time between (the first from " +
                  std::to_string(8 * P) + " to " + std::to_string(9 * P + JACK1_JUMP) +
                  ", at period 8)");
}

// Whether the recording has reached a frame time a client just read: its
// last period began there or after it. One that has not is not waited for
// here (no time given), nor one a jump away.
TEST(RecordedIndex, WaitsUntilTheRecordingHasTheFrameTime) {
    Stream s = play(reference()); // 11 periods, frame times 0 to 10 P
    std::unique_ptr<Recorder> r = recording(s);
    r->samples.resize(s.samples.size() + P); // room for one period more
    const struct {
        const char *name;
        jack_nframes_t frame;
        bool reached;
    } cases[] = {
        {"an earlier period", 5 * P, true},
        {"the last period", 10 * P, true},
        {"within the last period", 10 * P + 10, false},
        {"the next period", 11 * P, false},
        {"a jump away from it", 10 * P - JACK1_JUMP, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wait_recorded_past(r.get(), c.frame, std::chrono::milliseconds(0)), c.reached);
        if (c.reached) {
            EXPECT_NE(recorded_index(r.get(), c.frame), SIZE_MAX);
        }
    }
}

// A fault in the recording at period `at`. Each must fail where the server
// lost no cycle. The server's own glitches (`servers`) are let by next to a
// lost cycle at `at`, counted as `resyncs` periods; the program's faults are
// refused even there.
struct Fault {
    const char *name;
    size_t at;
    std::function<void(std::vector<Step> &steps)> program; // what the program played
    std::function<void(Stream &s)> recorder;               // what the recorder got of it
    bool servers;
    unsigned resyncs;
    int moved = 0; // periods the later retunes moved by in the recording
};
void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

// Where the later tables take over in a recording with this fault.
std::vector<size_t> switches_with(const Fault &f) {
    std::vector<size_t> v = SWITCHES;
    for (size_t &b : v)
        if (b > f.at * P) b = static_cast<size_t>(static_cast<long>(b) + f.moved * long{P});
    return v;
}

const Fault FAULTS[] = {
    {"one_wrong_sample", 5, nullptr,
     [](Stream &s) {
         float &x = s.samples[5 * P + 17];
         x = std::nextafter(x, 2.0f);
     },
     false, 0},
    {"phase_jump_at_a_period_boundary", 5, [](std::vector<Step> &st) { st[5].jump = 10; }, nullptr,
     true, 1},
    {"wrong_table", 4,
     [](std::vector<Step> &st) {
         for (int p : {4, 5, 6})
             st[p].table = &W;
     },
     nullptr, false, 0},
    {"period_repeated", 5, nullptr,
     [](Stream &s) {
         std::vector<float> again(s.samples.begin() + 4 * P, s.samples.begin() + 5 * P);
         s.samples.insert(s.samples.begin() + 5 * P, again.begin(), again.end());
         s.frames.push_back(static_cast<jack_nframes_t>(s.frames.size() * P));
     },
     true, 1, 1},
    {"period_dropped", 5, nullptr,
     [](Stream &s) {
         s.samples.erase(s.samples.begin() + 5 * P, s.samples.begin() + 6 * P);
         s.frames.pop_back();
     },
     true, 0, -1},
    {"retune_inside_a_period", 7, [](std::vector<Step> &st) { st[7].split = 20; }, nullptr, false,
     0},
    // Read while the program was writing the next period over it.
    {"period_torn_by_the_next", 5, nullptr,
     [](Stream &s) {
         std::copy(s.samples.begin() + 6 * P, s.samples.begin() + 6 * P + 20,
                   s.samples.begin() + 5 * P);
     },
     true, 1},
    {"silence_where_the_tone_goes_on", 5, nullptr,
     [](Stream &s) { std::fill(s.samples.begin() + 5 * P, s.samples.begin() + 6 * P, 0.0f); }, true,
     2},
    {"read_position_reset_at_a_retune", 7, [](std::vector<Step> &st) { st[7].reset = true; },
     nullptr, false, 0},
};

class ToneFault : public ::testing::TestWithParam<Fault> {
  protected:
    Stream faulty() {
        std::vector<Step> steps = reference();
        if (GetParam().program) GetParam().program(steps);
        Stream s = play(steps);
        if (GetParam().recorder) GetParam().recorder(s);
        return s;
    }
};

TEST_P(ToneFault, FailsWithoutALostCycle) {
    Stream s = faulty();
    ToneCheck t = follow_tone(recording(s).get(), TABLES);
    EXPECT_FALSE(t.ok) << "accepted";
    // Refused where the fault is, not somewhere after it.
    EXPECT_GE(t.end, GetParam().at * P) << t.failure;
    EXPECT_LT(t.end, (GetParam().at + 1) * P) << t.failure;
    ToneCheck any = follow_any(recording(s).get(), {A, B, C});
    EXPECT_FALSE(any.ok) << "accepted in any order";
}

TEST_P(ToneFault, ServersGlitchesPassNextToALostCycle) {
    Stream s = faulty();
    lose_cycle_before(s, GetParam().at);
    // In any order, a period next to a lost cycle may start anywhere: the
    // server's glitches pass, not all of the program's faults fail.
    ToneCheck any = follow_any(recording(s).get(), {A, B, C});
    if (GetParam().servers) {
        EXPECT_TRUE(any.ok) << any.failure;
    }
    ToneCheck t = follow_tone(recording(s).get(), TABLES);
    EXPECT_EQ(t.ok, GetParam().servers) << t.failure;
    if (!t.ok) return;
    EXPECT_EQ(t.switches, switches_with(GetParam()));
    EXPECT_EQ(t.lost, 1u);
    EXPECT_EQ(t.resyncs, GetParam().resyncs);
}

// A cycle lost without a gap in the recorder's frame times (the program ran
// late, or twice in one cycle), which the server reported as an xrun.
TEST_P(ToneFault, ServersGlitchesPassAgainstAnXrunNotice) {
    Stream s = faulty();
    notice_xrun_after(s, GetParam().at + 1);
    ToneCheck any = follow_any(recording(s).get(), {A, B, C});
    if (GetParam().servers) {
        EXPECT_TRUE(any.ok) << any.failure;
    }
    ToneCheck t = follow_tone(recording(s).get(), TABLES);
    EXPECT_EQ(t.ok, GetParam().servers) << t.failure;
    EXPECT_EQ(t.xruns, 1u);
    if (!t.ok) return;
    EXPECT_EQ(t.switches, switches_with(GetParam()));
    EXPECT_EQ(t.lost, 0u);
    EXPECT_GE(t.resyncs, 1u);
    EXPECT_LE(t.resyncs, 2u);
    EXPECT_EQ(t.unlocated, t.resyncs);
}

// A server that drops and repeats cycles without a gap to show for it.
TEST_P(ToneFault, ServersGlitchesPassWhereResyncsAreAllowed) {
    Stream s = faulty();
    ToneCheck t = follow_tone(recording(s).get(), TABLES, 0, true);
    EXPECT_EQ(t.ok, GetParam().servers) << t.failure;
    if (!t.ok) return;
    EXPECT_EQ(t.switches, switches_with(GetParam()));
    EXPECT_EQ(t.lost, 0u);
    EXPECT_GE(t.resyncs, 1u);
}

// Each cycle lost, as an xrun notice or a gap in the frame times away from
// the breaks, lets two breaks by, no more, and only those after the point the
// check starts from: three phase jumps need two.
TEST(ToneCheck, LostCyclesLetByTwoBreaksEach) {
    std::vector<Step> steps = reference();
    for (int p : {3, 5, 8})
        steps[p].jump = 10;
    const struct {
        const char *name;
        std::vector<size_t> after; // notices, by the period recorded before each
        std::vector<size_t> gaps;  // cycles lost, by the period recorded after each
        size_t from;
        size_t refused_at; // 0: passes
    } cases[] = {
        {"none", {}, {}, 0, 3 * P},
        {"one notice", {9}, {}, 0, 8 * P},
        {"two notices", {4, 9}, {}, 0, 0},
        {"two notices, one before the check", {0, 9}, {}, 2 * P, 8 * P},
        {"a gap away from the breaks", {}, {10}, 0, 8 * P},
        {"a gap away from the breaks and a notice", {9}, {10}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stream s = play(steps);
        for (size_t p : c.after)
            notice_xrun_after(s, p);
        for (size_t p : c.gaps)
            lose_cycle_before(s, p);
        ToneCheck t = follow_tone(recording(s).get(), TABLES, c.from);
        ToneCheck any = follow_any(recording(s).get(), {A, B, C}, c.from);
        EXPECT_EQ(t.ok, c.refused_at == 0) << t.failure;
        EXPECT_EQ(any.ok, c.refused_at == 0) << any.failure;
        if (c.refused_at == 0) {
            EXPECT_EQ(t.unlocated, 3u);
            EXPECT_EQ(any.unlocated, 3u);
        } else {
            EXPECT_EQ(t.end, c.refused_at) << t.failure;
            EXPECT_EQ(any.end, c.refused_at) << any.failure;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, ToneFault, ::testing::ValuesIn(FAULTS),
                         [](const ::testing::TestParamInfo<Fault> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
