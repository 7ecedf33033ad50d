// End to end: the tone, bit exact and continuous, MIDI reports and the
// retunes they and the slider bring.
#include "fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <unistd.h>

namespace {

const std::vector<float> T262 = expected_table(48000, 262);

using Lines = std::vector<std::string>;
using Tone = ProgramTest;

TEST_F(Tone, ControlChangeReportsThenRetunesCarryingThePosition) {
    start_graph({}, 2);
    start_program();
    connect_probes();
    ASSERT_TRUE(recorded(48000 / 2));
    jack_nframes_t sent_at = wait_sent(midi, send_midi(midi, {0xB0, 7, 64}, 100));
    ASSERT_TRUE(wait_for_output(prog, "el valor és 326\n")) << prog.out;
    EXPECT_EQ(out_lines(), (std::vector<std::string>{"Missatge CC", "7", "64", "el valor és 326"}));

    ASSERT_TRUE(recorded(rec->samples.size() - 4096));
    ToneCheck t = follow({T262, expected_table(48000, 326)});
    ASSERT_TRUE(t.ok) << t.failure;
    ASSERT_EQ(t.switches.size(), 1u);
    size_t sent_index = recorded_index(rec, sent_at);
    ASSERT_NE(sent_index, SIZE_MAX) << "sent at frame " << sent_at << ", " << frame_times(rec);
    EXPECT_GT(t.switches[0], sent_index); // from a period after the message
    EXPECT_EQ(expected_table(48000, 326).size(), 147u);
}

TEST_F(Tone, NoteOnAndControlChangeReports) {
    start_graph({}, 1);
    start_program();
    connect_probes();
    std::vector<std::string> expected;
    struct Step {
        std::vector<uint8_t> bytes;
        Lines lines;
    };
    // Held at 100. PipeWire 1.4 keeps the low 7 bits of a data byte (200
    // arrives as 72), as MIDI's data bytes have.
    const Step over_100 = server().masks_data_bytes
                              ? Step{{0xB0, 3, 200}, {"Missatge CC", "3", "72", "el valor és 334"}}
                              : Step{{0xB0, 3, 200}, {"Missatge CC", "3", "200"}};
    const Step steps[] = {
        // PipeWire passes a Note On of velocity 0 on as the Note Off it means.
        {{0x95, 60, 0},
         server().reports_velocity_0_note_on ? Lines{"Note on", "60", "0"} : Lines{}},
        {{0x9A, 61, 1}, {"Note on", "61", "1"}},
        {{0x80, 60, 0}, {}}, // Note Off: silent
        {{0xE0, 0, 64}, {}}, // pitch bend: silent
        {{0xBF, 1, 127}, {"Missatge CC", "1", "127", "el valor és 362"}},
        {{0xB0, 2, 127}, {"Missatge CC", "2", "127"}}, // the slider is there already
        over_100,
        {{0xB0, 4, 0}, {"Missatge CC", "4", "0", "el valor és 262"}},
    };
    for (const auto &step : steps) {
        wait_sent(midi, send_midi(midi, step.bytes));
        expected.insert(expected.end(), step.lines.begin(), step.lines.end());
        ASSERT_TRUE(wait_for_lines(expected)) << prog.out;
        keep_reading(prog, 50ms); // nothing more comes
    }
    EXPECT_EQ(out_lines(), expected);
}

TEST_F(Tone, SliderMovedWithXInputRetunes) {
    start_graph({}, 3);
    start_program();
    connect_probes();
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(press_keys(w, {"Up"}));
    ASSERT_TRUE(wait_for_output(prog, "el valor és 263\n")) << prog.out;
    ASSERT_EQ(xdotool({"key", "Up", "Up"}), 0);
    ASSERT_TRUE(wait_for_output(prog, "el valor és 265\n")) << prog.out;
    std::vector<std::string> retunes;
    for (const std::string &l : out_lines())
        if (l.rfind("el valor és", 0) == 0) retunes.push_back(l);
    EXPECT_EQ(retunes,
              (std::vector<std::string>{"el valor és 263", "el valor és 264", "el valor és 265"}));
    // The tone follows: 182 entries for 263, 181 for 264, 181 for 265.
    size_t now = rec->recorded.load();
    ASSERT_TRUE(recorded(now + 48000 / 2));
    ToneCheck t = follow({T262, expected_table(48000, 263), expected_table(48000, 264)});
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_EQ(t.switches.size(), 2u);
}
// The tone at a period of 256 frames and of 1024: every sample as the table
// has it, each period carrying the position on.
class ToneAtPeriod : public ProgramTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ToneAtPeriod, IsBitExactAndContinuous) {
    const unsigned period = GetParam();
    ServerOptions options;
    options.period = period;
    start_graph(options, 2.2);
    start_program();
    connect_probes();
    EXPECT_EQ(jack_get_buffer_size(watcher), period);
    ASSERT_TRUE(recorded(rec->samples.size() - 4096));
    // At 256 frames PipeWire's headless sink drops and repeats cycles for
    // every client (JACK's own example client included): each period must
    // still be bit exact there, and breaks only come at period boundaries.
    const bool server_drops_cycles = period < server().drops_cycles_below;
    ToneCheck t = follow_tone(rec, {T262}, settled_at, server_drops_cycles);
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_GT(t.end - t.start, 48000u * 12 / 10);
    RecordProperty("server_glitches", static_cast<int>(t.resyncs + t.lost));
    if (!server_drops_cycles) {
        EXPECT_LE(t.resyncs, 2 * lost_cycles(rec, settled_at)) << "breaks where nothing was lost";
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, ToneAtPeriod, ::testing::Values(256u, 1024u),
                         [](const ::testing::TestParamInfo<unsigned> &info) {
                             return "frames_" + std::to_string(info.param);
                         });

} // namespace
