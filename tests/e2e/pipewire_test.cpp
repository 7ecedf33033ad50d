// End to end under PipeWire's JACK: what differs from jackd. The tests that
// hold for both servers run here too; see the test list in CMake.
#include "fixture.h"

#include <algorithm>

#include <sys/wait.h>

namespace {

using Lines = std::vector<std::string>;
using PipeWire = ProgramTest;

// Fixed by the test's own clients registered before the program: two audio
// outputs, then the program's own output (audio ports come first, by object
// id), then the MIDI source's output: the fourth.
TEST_F(PipeWire, FourthOutputPortIsPickedAndConnected) {
    start_graph({256, 0, 2, {}}, 1);
    jack_client_t *feeder = open_test_client("feeder");
    ASSERT_NE(feeder, nullptr);
    jack_port_register(feeder, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_port_register(feeder, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_activate(feeder);
    start_program();
    const char **ports = jack_get_ports(watcher, nullptr, nullptr, JackPortIsOutput);
    ASSERT_NE(ports, nullptr);
    Lines listed;
    for (const char **p = ports; *p; ++p)
        listed.emplace_back(*p);
    jack_free(ports);
    ASSERT_GE(listed.size(), 4u);
    EXPECT_EQ(listed[3], "midisrc:out");

    Lines out = from_line(out_lines(), "engine sample rate: 48000");
    EXPECT_EQ(out, (Lines{"engine sample rate: 48000", "midisrc:out"}));
    EXPECT_EQ(connections("e2e:in"), Lines{"midisrc:out"});
    EXPECT_EQ(connections("e2e:output"), (Lines{"system:playback_1", "system:playback_2"}));
    send_midi(midi, {0xB0, 7, 64});
    EXPECT_TRUE(wait_for_output(prog, "Missatge CC\n7\n64\nel valor és 326\n")) << prog.out;
    jack_client_close(feeder);
}

// PipeWire does not rename a second "a2j": the program's wiring client and
// this one share the name, and the input is wired all the same.
TEST_F(PipeWire, SharedNameForTheSecondClientStillWiresTheInput) {
    start_graph({256, 0, 2, {}}, 1);
    jack_client_t *feeder = open_test_client("feeder");
    jack_port_register(feeder, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_port_register(feeder, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_activate(feeder);
    jack_client_t *other = open_test_client("a2j");
    ASSERT_NE(other, nullptr);
    start_program();
    EXPECT_EQ(connections("e2e:in"), Lines{"midisrc:out"});
    jack_client_close(other);
    jack_client_close(feeder);
}

class PipeWirePeriod : public ProgramTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PipeWirePeriod, ToneIsBitExactAndContinuous) {
    unsigned period = GetParam();
    start_graph({period, 0, 2, {}}, 2.2);
    start_program();
    connect_probes();
    EXPECT_EQ(jack_get_buffer_size(watcher), period);
    ASSERT_TRUE(wait_recorded(rec, rec->samples.size() - 4096));
    // At 256 frames this server drops and repeats cycles for every client
    // (JACK's own example client included): each period must still be bit
    // exact, and breaks only come at period boundaries.
    ToneCheck t = follow_tone(rec, {expected_table(48000, 262)}, settled_at, period < 1024);
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_GT(t.end - t.start, 48000u * 12 / 10);
    RecordProperty("server_glitches", static_cast<int>(t.resyncs + t.lost));
    if (period >= 1024) {
        EXPECT_EQ(t.resyncs, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, PipeWirePeriod, ::testing::Values(256u, 1024u));

// PipeWire's libjack stops the audio thread on close: the teardown must not
// hang on it.
TEST_F(PipeWire, ClosedWindowEndsWithinASecond) {
    start_graph({1024, 0, 2, {}}, 1);
    start_program();
    connect_probes();
    send_midi(midi, {0xB0, 7, 10});
    ASSERT_TRUE(wait_for_output(prog, "el valor és 272\n"));
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog, 1s)) << "still running a second after the window closed";
    ASSERT_TRUE(WIFEXITED(prog.status)) << "ended by signal " << WTERMSIG(prog.status) << "\n"
                                        << prog.err;
    EXPECT_EQ(exit_code(prog), 0);
    EXPECT_TRUE(read_until(
        prog, [&] { return !port_exists("e2e:output"); }, 1s));
}

} // namespace
