// End to end: the connections the program makes at start-up, for graphs of
// different shapes.
#include "fixture.h"

#include <jack/midiport.h>

#include <thread>

namespace {

using Lines = std::vector<std::string>;
using Wiring = ProgramTest;

// What follows the start-up lines: the picked port's name, if any.
Lines after_startup(const Lines &out) {
    Lines rest = from_line(out, "engine sample rate: 48000");
    if (!rest.empty()) rest.erase(rest.begin());
    return rest;
}

TEST_F(Wiring, OutputGoesToEveryPlaybackPort) {
    start_graph({}, 1, false);
    start_program();
    EXPECT_EQ(connections("e2e:output"), (Lines{"system:playback_1", "system:playback_2"}));
    EXPECT_EQ(prog.err, "");
}

// -C 3 and the test's MIDI source registered before the program: the
// source's port is the fourth output port in the list.
TEST_F(Wiring, FourthOutputPortFeedsTheMidiInput) {
    start_graph({256, 3, 2, {}}, 1);
    start_program();
    EXPECT_EQ(after_startup(out_lines()), Lines{"midisrc:out"});
    EXPECT_EQ(connections("e2e:in"), Lines{"midisrc:out"});
    send_midi(midi, {0xB0, 7, 64});
    EXPECT_TRUE(wait_for_output(prog, "Missatge CC\n7\n64\nel valor és 326\n")) << prog.out;
    EXPECT_EQ(prog.err, "");
}

TEST_F(Wiring, FourthPortOfAnotherTypeIsNamedAndTheProgramRunsOn) {
    start_graph({256, 4, 2, {}}, 1, false);
    start_program();
    EXPECT_EQ(after_startup(out_lines()), Lines{"system:capture_4"});
    EXPECT_TRUE(connections("e2e:in").empty());
    EXPECT_EQ(connections("e2e:output"), (Lines{"system:playback_1", "system:playback_2"}));
    keep_reading(prog, 300ms);
    EXPECT_FALSE(prog.ended);
    EXPECT_NE(find_window("Glimmerbox"), 0u);
}

// Only system:capture_1 and the program's own output: no fourth port.
TEST_F(Wiring, FewerThanFourOutputPortsWritesNothing) {
    start_graph({256, 1, 2, {}}, 1, false);
    start_program();
    EXPECT_TRUE(after_startup(out_lines()).empty());
    EXPECT_TRUE(connections("e2e:in").empty());
    keep_reading(prog, 300ms);
    EXPECT_FALSE(prog.ended);
    EXPECT_EQ(prog.err, "");
}

TEST_F(Wiring, NoPlaybackPortsEndsTheProgram) {
    start_graph({256, 2, 0, {}}, 1, false);
    prog = spawn({program(), NAME});
    ASSERT_TRUE(wait_exit(prog));
    EXPECT_EQ(exit_code(prog), 1);
    EXPECT_EQ(prog.err, "Cannot find any physical playback ports\n");
}

// The server refuses a client's connections of its own ports: the playback
// connections fail one by one, the MIDI input is wired all the same.
TEST_F(Wiring, RefusedPlaybackConnectionsAreReportedAndMidiIsStillWired) {
    if (under_jack1()) GTEST_SKIP() << "JACK1's jackd has no option (-a) to refuse these";
    start_graph({256, 3, 2, {"-a", "A"}}, 1);
    start_program();
    EXPECT_EQ(prog.err, "cannot connect output ports\ncannot connect output ports\n");
    EXPECT_TRUE(connections("e2e:output").empty());
    EXPECT_EQ(connections("e2e:in"), Lines{"midisrc:out"});
    send_midi(midi, {0x90, 1, 2});
    EXPECT_TRUE(wait_for_output(prog, "Note on\n1\n2\n")) << prog.out;
    EXPECT_FALSE(prog.ended);
}

TEST_F(Wiring, TakenNameForTheSecondClientStillWiresTheInput) {
    start_graph({256, 3, 2, {}}, 1);
    jack_client_t *other = open_test_client("a2j");
    ASSERT_NE(other, nullptr);
    ASSERT_STREQ(jack_get_client_name(other), "a2j");
    start_program();
    EXPECT_EQ(connections("e2e:in"), Lines{"midisrc:out"});
    jack_client_close(other);
}

} // namespace
