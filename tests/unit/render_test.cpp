// The period renderer: samples, read position and MIDI handling, frame by frame.
#include "event_list.h"
#include "handover.h"
#include "render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A table whose entries tell their position: entry i holds i + 1.
struct CountingTable {
    // table points into this vector, so the object must outlive its use, and the table of a copy
    // would still point at the original's samples.
    std::vector<float> samples;
    ToneTable table;
    explicit CountingTable(uint32_t length) : samples(length) {
        // Counting from 1 leaves 0 free to mean silence, so no entry can pass for it.
        for (uint32_t i = 0; i < length; ++i)
            samples[i] = static_cast<float>(i + 1);
        table = {length, samples.data()};
    }
};

// What the GUI side would see after the period: the queued reports and the
// pending Control Change value.
struct Outcome {
    std::vector<float> out;
    std::vector<std::string> reports;
    int pending;
};

// Runs the renderer on one thread: period() plays the audio callback's part for one period, then
// the GUI's. The read position and the last message's data bytes are globals that outlive a test,
// so SetUp() resets them.
class RenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(handover_init(64));
        offset = 0;
        num_missatgeCC = 0;
        valor_missatgeCC = 0;
    }
    void TearDown() override { handover_free(); }

    Outcome period(const ToneTable &table, uint32_t nframes, const std::vector<Event> &events) {
        Outcome o;
        // Prefilled with a value that neither a counting table nor silence holds, so a frame left
        // unwritten shows.
        o.out.assign(nframes, -99.0f);
        render_period(o.out.data(), nframes, &table, event_list(events));
        Report r;
        // Drained to the end, so the next call's Outcome holds only its own reports. Kinds come
        // without their channel: a 0x9F message is reported as 0x90.
        while (take_report(&r))
            o.reports.push_back((r.kind == 0x90 ? "note " : "cc ") + std::to_string(r.num) + " " +
                                std::to_string(r.valor));
        o.pending = take_pending_cc();
        return o;
    }
};

// Position p of the counting table, from start, for n frames.
std::vector<float> run_from(uint32_t start, uint32_t length, uint32_t n) {
    // With start 3 and length 5 this gives 4, 5, 1, 2, 3, 4 and so on: the position wraps, and + 1
    // turns it into the entry's value.
    std::vector<float> v;
    for (uint32_t i = 0; i < n; ++i)
        v.push_back(static_cast<float>((start + i) % length + 1));
    return v;
}

struct EventCase {
    const char *name;
    std::vector<Event> events;
    std::vector<std::string> reports;
    int pending;
};

class EventCaseTest : public RenderTest, public ::testing::WithParamInterface<EventCase> {};

// Whatever the events, every frame gets exactly one sample and the read
// position moves by exactly one per frame.
TEST_P(EventCaseTest, HandlesEventsAndKeepsTheSamples) {
    const EventCase &c = GetParam();
    // Five entries against 16 frames make the position wrap several times within the one period.
    CountingTable t(5);
    offset = 3;
    Outcome o = period(t.table, 16, c.events);
    EXPECT_EQ(o.out, run_from(3, 5, 16));
    // 19 % 5 = 4: the position left is the one after the last entry played, which was entry 3
    // (frame 15: 18 % 5).
    EXPECT_EQ(offset, (3u + 16u) % 5u);
    EXPECT_EQ(o.reports, c.reports);
    EXPECT_EQ(o.pending, c.pending);
}

// Periods are 16 frames long, so frame 15 is the last that can hold an event and 16 is already
// past the end. Every handled Control Change is reported, but only the latest stays pending: 10,
// 20, 30 leave 30. Case names may hold only letters, digits and underscores, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EventCaseTest,
    ::testing::Values(EventCase{"none", {}, {}, -1},
                      EventCase{"cc_at_frame_0", {{0, {0xB0, 7, 64}}}, {"cc 7 64"}, 64},
                      EventCase{"cc_at_last_frame", {{15, {0xB3, 1, 2}}}, {"cc 1 2"}, 2},
                      EventCase{"two_at_one_frame",
                                {{4, {0x90, 60, 100}}, {4, {0xB0, 7, 10}}},
                                {"note 60 100", "cc 7 10"},
                                10},
                      EventCase{"note_on_any_channel_velocity_0",
                                {{2, {0x9F, 61, 0}}, {9, {0x95, 62, 127}}},
                                {"note 61 0", "note 62 127"},
                                -1},
                      EventCase{"cc_127_and_above_100_unmasked",
                                {{1, {0xB0, 7, 127}}, {2, {0xB0, 7, 200}}},
                                {"cc 7 127", "cc 7 200"},
                                200},
                      EventCase{"latest_cc_waits",
                                {{0, {0xB0, 7, 10}}, {5, {0xB1, 8, 20}}, {10, {0xB2, 9, 30}}},
                                {"cc 7 10", "cc 8 20", "cc 9 30"},
                                30},
                      EventCase{"other_kinds_consumed_silently",
                                {{0, {0x80, 60, 0}},
                                 {1, {0xC0, 5}},
                                 {2, {0xE0, 0, 64}},
                                 {3, {0xA0, 60, 1}},
                                 {4, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
                                 {5, {0xF8}},
                                 {6, {0xB0, 7, 99}}},
                                {"cc 7 99"},
                                99},
                      EventCase{"shorter_than_three_bytes_unread",
                                {{0, {0xB0, 7}}, {1, {0x90}}, {2, {}}},
                                {},
                                -1},
                      EventCase{"at_or_past_the_end_never_handled",
                                {{3, {0xB0, 7, 1}}, {16, {0xB0, 7, 2}}, {16, {0xB0, 7, 3}}},
                                {"cc 7 1"},
                                1},
                      // Out of order, as the server never delivers them: what
                      // comes behind an event that never comes up is not
                      // handled either, whatever its own frame.
                      EventCase{"valid_ones_behind_one_past_the_end",
                                {{3, {0xB0, 7, 1}}, {20, {0xB0, 7, 2}}, {5, {0x90, 7, 3}}},
                                {"cc 7 1"},
                                1},
                      EventCase{"valid_ones_behind_one_before_a_written_frame",
                                {{6, {0x90, 6, 1}}, {2, {0xB0, 7, 2}}, {8, {0xB0, 7, 3}}},
                                {"note 6 1"},
                                -1}),
    [](const ::testing::TestParamInfo<EventCase> &info) { return std::string(info.param.name); });

TEST_F(RenderTest, DataBytesOfTheLastReportedMessageAreKept) {
    CountingTable t(5);
    period(t.table, 8,
           {{1, {0xB0, 7, 64}}, {2, {0x80, 1, 2}}, {3, {0x90, 60, 90}}, {4, {0xE0, 3, 4}}});
    // From the note at frame 3: the messages at frames 2 and 4 are of kinds that are not reported,
    // and they leave both values alone.
    EXPECT_EQ(num_missatgeCC, 60);
    EXPECT_EQ(valor_missatgeCC, 90);
}

TEST_F(RenderTest, ReadPositionCarriesAcrossPeriods) {
    CountingTable t(183);
    std::vector<float> all;
    for (int p = 0; p < 5; ++p) {
        Outcome o = period(t.table, 64, {});
        all.insert(all.end(), o.out.begin(), o.out.end());
    }
    // The position passes the table's end at frame 183, inside the third period (frames 128 to
    // 191), and the last period leaves it at 320 - 183 = 137.
    EXPECT_EQ(all, run_from(0, 183, 320));
    EXPECT_EQ(offset, 320u % 183u);
}

TEST_F(RenderTest, RetuneKeepsThePositionUnlessItIsPastTheNewEnd) {
    const struct {
        uint32_t before, old_length, new_length, expected_start;
    } cases[] = {
        {100, 183, 147, 100},                     // still inside the new table: carried over
        {146, 183, 147, 146},                     // the last entry of the new table
        {147, 183, 147, 0},                       // not below the new length: restarts
        {170, 183, 132, 0},   {50, 132, 183, 50}, // a longer table carries it too
    };
    for (const auto &c : cases) {
        CountingTable old_table(c.old_length), new_table(c.new_length);
        // Setting offset stands for the periods played from the old table; only the new one is
        // rendered.
        offset = c.before;
        // 256 frames are more than the longest new table, 183, so each case also crosses the new
        // end.
        Outcome o = period(new_table.table, 256, {});
        EXPECT_EQ(o.out, run_from(c.expected_start, c.new_length, 256))
            << c.before << " into a table of " << c.new_length;
    }
}

TEST_F(RenderTest, EmptyTablePlaysSilence) {
    // Length 0 and no samples: the renderer must neither read an entry nor take a remainder by the
    // length.
    ToneTable empty{0, nullptr};
    offset = 7;
    Outcome o = period(empty, 32, {{5, {0xB0, 7, 3}}});
    EXPECT_EQ(o.out, std::vector<float>(32, 0.0f));
    EXPECT_EQ(offset, 0u);
    // Events are handled even when there is no tone to play.
    EXPECT_EQ(o.reports, std::vector<std::string>{"cc 7 3"});
}

} // namespace
