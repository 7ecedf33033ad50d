// End to end: the connections the program makes at start-up, for graphs of
// different shapes.
#include "fixture.h"

#include <jack/midiport.h>

#include <algorithm>

namespace {

using Lines = std::vector<std::string>;
using Wiring = ProgramTest;
// The wiring refused by the server (the suite's name labels it faults).
using WiringFaults = Wiring;

// What follows the start-up lines: the picked port's name, if any.
Lines after_startup(const Lines &out) {
    Lines rest = from_line(out, "engine sample rate: 48000");
    if (!rest.empty()) rest.erase(rest.begin());
    return rest;
}

// The server's list of output ports.
Lines output_ports(jack_client_t *client) {
    Lines listed;
    const char **ports = jack_get_ports(client, nullptr, nullptr, JackPortIsOutput);
    for (const char **p = ports; ports && *p; ++p)
        listed.emplace_back(*p);
    jack_free(ports);
    return listed;
}

TEST_F(Wiring, OutputGoesToEveryPlaybackPort) {
    start_graph({}, 1, false);
    start_program();
    EXPECT_EQ(connections("e2e:output"), (Lines{"system:playback_1", "system:playback_2"}));
    EXPECT_EQ(prog.err, "");
}

// The graph's shape: how many ports come ahead of the program's own output
// in the server's list, and what the fourth of them is.
struct GraphShape {
    const char *name;
    unsigned capture; // jackd's capture ports, ahead of everything
    bool midi;        // the test's MIDI source, after them and before the program
    Lines picked;     // the line the program writes of the fourth port
};

const GraphShape SHAPES[] = {
    // Three capture ports, then the source's: the source's is the fourth,
    // and it feeds the program's input.
    {"midi_source_fourth", 3, true, {"midisrc:out"}},
    // An audio port of another client as the fourth: named, not connected
    // (the server refuses it), and the program runs on.
    {"audio_port_fourth", 4, false, {"system:capture_4"}},
    // Only system:capture_1 and the program's own output: no fourth port,
    // nothing written, nothing connected.
    {"fewer_than_four", 1, false, {}},
};

void PrintTo(const GraphShape &shape, std::ostream *os) { *os << shape.name; }

class WiringGraph : public ProgramTest {
  protected:
    jack_client_t *feeder = nullptr;
    jack_client_t *other = nullptr;

    void TearDown() override {
        close_test_client(other);
        close_test_client(feeder);
        other = feeder = nullptr;
        ProgramTest::TearDown();
    }

    // The graph of this shape. Under PipeWire, which shows no capture ports
    // here, two audio outputs of a client of the test's own stand ahead of
    // the program's output (audio ports come first, by object id), then the
    // MIDI source's output: the fourth.
    void start_shape(const GraphShape &shape) {
        ServerOptions options;
        options.period = 256;
        options.capture = shape.capture;
        start_graph(options, 1, shape.midi);
        if (server().has_capture_ports) return;
        feeder = open_test_client("feeder");
        ASSERT_NE(feeder, nullptr);
        jack_port_register(feeder, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_port_register(feeder, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_activate(feeder);
    }

    // PipeWire 1.4 hides a JACK client's ports from the other clients while
    // its node is not running, as for a moment when the graph is rearranged
    // for a client that joins: the program's wiring client, which lists the
    // ports right after the program has joined, may then miss the MIDI
    // source's port and find fewer than four. The program is then started
    // again, a few times at most, until a start sees four; that one must
    // pick and wire the fourth. Under 0.3, and under the other servers,
    // every start must.
    void start_program_seeing_four() {
        auto picked = [&] {
            return from_line(out_lines(), "engine sample rate: 48000").size() > 1;
        };
        for (int i = 0; i < 5; ++i) {
            start_program();
            // The picked port's line is queued before the wiring client
            // leaves; the bound is for the writer thread to write it out.
            if (!server().hides_ports_of_stopped_clients || read_until(prog, picked, 1s)) return;
            stop(prog);
            wiring_clients_gone = 0;
        }
    }
};

class WiringShape : public WiringGraph, public ::testing::WithParamInterface<GraphShape> {};

TEST_P(WiringShape, FourthOutputPortIsNamedAndConnected) {
    const GraphShape &shape = GetParam();
    if (!server().has_capture_ports && !shape.midi)
        GTEST_SKIP() << server().title << " here shows no capture ports to make this shape of";
    start_shape(shape);
    start_program_seeing_four();
    if (shape.midi) {
        // The server's list once every client's ports show again (PipeWire
        // 1.4 hides them for a moment, as link_ports says).
        Lines listed;
        auto all_shown = [&] {
            listed = output_ports(watcher);
            return listed.size() >= 4 && std::count(listed.begin(), listed.end(), "midisrc:out") &&
                   std::count(listed.begin(), listed.end(), "e2e:output");
        };
        ASSERT_TRUE(read_until(prog, all_shown, 5s)) << testing::PrintToString(listed);
        EXPECT_EQ(listed[3], "midisrc:out");
    }
    EXPECT_EQ(after_startup(out_lines()), shape.picked);
    EXPECT_EQ(connections("e2e:in"), shape.midi ? Lines{"midisrc:out"} : Lines{});
    EXPECT_EQ(connections("e2e:output"), (Lines{"system:playback_1", "system:playback_2"}));
    if (shape.midi) {
        send_midi(midi, {0xB0, 7, 64});
        EXPECT_TRUE(wait_for_output(prog, "Missatge CC\n7\n64\nel valor és 326\n")) << prog.out;
    }
    keep_reading(prog, 300ms);
    EXPECT_FALSE(prog.ended);
    EXPECT_NE(find_window("Glimmerbox"), 0u);
    EXPECT_EQ(prog.err, "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, WiringShape, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<GraphShape> &info) {
                             return std::string(info.param.name);
                         });

// Another client holds the name "a2j" already: jackd and JACK1 give the
// program's wiring client another name, PipeWire lets the two share it;
// either way the input is wired.
TEST_F(WiringGraph, TakenNameForTheSecondClientStillWiresTheInput) {
    start_shape(SHAPES[0]); // the MIDI source's port the fourth
    other = open_test_client("a2j");
    ASSERT_NE(other, nullptr);
    ASSERT_STREQ(jack_get_client_name(other), "a2j");
    start_program_seeing_four();
    EXPECT_EQ(connections("e2e:in"), Lines{"midisrc:out"});
}

TEST_F(Wiring, NoPlaybackPortsEndsTheProgram) {
    if (!server().sets_playback_ports)
        GTEST_SKIP() << server().title << "'s sink here always has two playback ports";
    start_graph({256, 2, 0, {}}, 1, false);
    prog = spawn({program(), NAME});
    ASSERT_TRUE(wait_exit(prog));
    EXPECT_TRUE(exited_with(prog, 1));
    EXPECT_EQ(prog.err, "Cannot find any physical playback ports\n");
}

// The server refuses a client's connections of its own ports: the playback
// connections fail one by one, the MIDI input is wired all the same.
TEST_F(WiringFaults, RefusedPlaybackConnectionsAreReportedAndMidiIsStillWired) {
    if (!server().refuses_connections)
        GTEST_SKIP() << server().title << " has no option (as jackd2's -a) to refuse these";
    start_graph({256, 3, 2, {"-a", "A"}}, 1);
    start_program();
    EXPECT_EQ(prog.err, "cannot connect output ports\ncannot connect output ports\n");
    EXPECT_TRUE(connections("e2e:output").empty());
    EXPECT_EQ(connections("e2e:in"), Lines{"midisrc:out"});
    send_midi(midi, {0x90, 1, 2});
    EXPECT_TRUE(wait_for_output(prog, "Note on\n1\n2\n")) << prog.out;
    EXPECT_FALSE(prog.ended);
}

} // namespace
