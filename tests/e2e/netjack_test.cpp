// End to end on a netjack2 slave: the program joins the slave, heard and fed
// MIDI through a master in other namespaces; the master killed and started
// again, the link cut and restored, the slave killed, the window closed.
#include "fixture.h"
#include "netjack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>

namespace {

using Lines = std::vector<std::string>;

// The program on the slave, the test's MIDI source and recorder on the
// master (watcher: the test's own client there), linked to the slave's
// client there. The program's output is read as ProgramTest reads it.
class Netjack : public ProgramTest {
  protected:
    void TearDown() override {
        stop(prog);
        close_probes();
        kill_slave(SIGTERM);
        kill_master(SIGTERM);
        set_link(true);
    }

    void close_probes() { ::close_probes(midi, rec, watcher); }
    // The master gone, its clients in this process are the library's to
    // free (it does, at the next client opened), and closing them could
    // wait forever; what is the test's own of them is released once the
    // next one has been opened.
    MidiSource *gone_midi = nullptr;
    Recorder *gone_rec = nullptr;
    void forget_probes() {
        gone_midi = midi;
        gone_rec = rec;
        midi = nullptr;
        rec = nullptr;
        watcher = nullptr;
    }

    void start_master_probes(double record_seconds) {
        watcher = open_test_client("watcher");
        ASSERT_NE(watcher, nullptr);
        if (gone_midi) jack_ringbuffer_free(gone_midi->queue);
        delete gone_midi;
        delete gone_rec;
        gone_midi = nullptr;
        gone_rec = nullptr;
        jack_activate(watcher);
        midi = start_midi_source();
        rec = start_recorder(record_seconds);
    }

    void start_pair(unsigned rate, unsigned period, double record_seconds = 3,
                    const SlaveOptions &options = {}) {
        start_master(rate, period);
        start_slave(options);
        start_master_probes(record_seconds);
    }

    // The program on the slave, joined once its wiring's lines are out.
    void start_program() {
        prog = spawn_on_slave({program(), NAME});
        ASSERT_TRUE(wait_for_output(prog, "system:midi_capture_2\n"))
            << prog.out << prog.err << slave_log_tail();
    }

    // Links the master's side to the slave's client there and waits until
    // the program is heard and its MIDI passes.
    void connect_probes() {
        std::string from = slave_port_on_master(watcher, "from_slave_1");
        std::string to = slave_port_on_master(watcher, "midi_to_slave_2");
        ASSERT_FALSE(from.empty() || to.empty()) << "the slave's client is not on the master\n"
                                                 << master_log_tail();
        ASSERT_EQ(link_ports(watcher, "midisrc:out", to), 0);
        ASSERT_EQ(record_from(watcher, rec, from), 0);
        ASSERT_TRUE(read_until(
            prog, [&] { return sound_heard(rec); }, 20s))
            << "the program is not heard on the master: " << recorder_state(rec) << "\n"
            << prog.err << slave_log_tail();
        ASSERT_TRUE(wait_recorded(rec, rec->recorded.load() + 8 * jack_get_buffer_size(watcher)));
        ASSERT_NO_FATAL_FAILURE(sync());
        settled_at = rec->recorded.load();
    }

    // The window answers: a key moves the slider and the program retunes.
    void window_answers(const std::string &retune) {
        unsigned long w = find_window("Glimmerbox");
        ASSERT_NE(w, 0u);
        ASSERT_TRUE(press_keys(w, {"Up"}));
        EXPECT_TRUE(wait_for_output(prog, retune + "\n")) << "the window does not answer";
    }

    // Recorded once the sound has gone on for this long after now.
    void record_on(double seconds, unsigned rate) {
        size_t want = rec->recorded.load() + static_cast<size_t>(seconds * rate);
        ASSERT_TRUE(wait_recorded(rec, want, 20s)) << recorder_state(rec);
    }

    ToneCheck expect_tone(const std::vector<std::vector<float>> &tables, size_t from) {
        ToneCheck t = follow_tone(rec, tables, from);
        EXPECT_TRUE(t.ok) << t.failure << "; " << recorder_state(rec);
        EXPECT_EQ(t.switches.size(), tables.size() - 1);
        RecordProperty("resyncs", static_cast<int>(t.resyncs));
        return t;
    }
};

// ---- Sound and MIDI ---------------------------------------------------

struct Setting {
    unsigned rate, period;
};

class NetjackTone : public Netjack, public ::testing::WithParamInterface<Setting> {};

// The program wires itself on the slave as anywhere: its output to each
// physical playback port (the slave's MIDI playback port among them, which
// refuses it), its MIDI input from the fourth output port, here the slave's
// second MIDI capture port. Its tone arrives on the master bit-exact, after
// the network's latency.
TEST_P(NetjackTone, HeardOnTheMasterBitExact) {
    const Setting s = GetParam();
    start_pair(s.rate, s.period, 3);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(connect_probes());
    EXPECT_EQ(prog.err, "cannot connect output ports\n");
    Lines ports = slave_ports({"-c"});
    EXPECT_NE(std::find(ports.begin(), ports.end(), "system:midi_capture_2"), ports.end());
    auto under = [&](const std::string &port) {
        Lines linked;
        auto it = std::find(ports.begin(), ports.end(), port);
        if (it == ports.end()) return linked;
        for (++it; it != ports.end() && it->rfind("   ", 0) == 0; ++it)
            linked.push_back(it->substr(3));
        return linked;
    };
    EXPECT_EQ(under(std::string(NAME) + ":output"),
              (Lines{"system:playback_1", "system:playback_2"}));
    EXPECT_EQ(under(std::string(NAME) + ":in"), (Lines{"system:midi_capture_2"}));
    ASSERT_NO_FATAL_FAILURE(record_on(1.0, s.rate));
    expect_tone({expected_table(s.rate, 262)}, settled_at);
}

INSTANTIATE_TEST_SUITE_P(Settings, NetjackTone,
                         ::testing::Values(Setting{48000, 256}, Setting{44100, 512}),
                         [](const ::testing::TestParamInfo<Setting> &info) {
                             return std::to_string(info.param.rate) + "_" +
                                    std::to_string(info.param.period);
                         });

// MIDI from a client on the master, through the slave's MIDI port: every
// Note On and Control Change reported in order, and the Control Change
// retuning the tone heard on the master.
TEST_F(Netjack, MidiFromTheMasterReportedAndRetunes) {
    start_pair(48000, 256, 4);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(connect_probes());
    size_t start = sync_end;
    const struct {
        std::vector<uint8_t> bytes;
        Lines lines;
    } steps[] = {
        {{0x90, 60, 100}, {"Note on", "60", "100"}},
        {{0xB3, 7, 50}, {"Missatge CC", "7", "50", "el valor és 312"}},
        {{0x80, 60, 0}, {}},
        {{0x95, 62, 0}, {"Note on", "62", "0"}},
    };
    Lines expected;
    jack_nframes_t cc_sent = 0;
    for (const auto &step : steps) {
        jack_nframes_t sent = wait_sent(midi, send_midi(midi, step.bytes));
        if ((step.bytes[0] & 0xF0) == 0xB0) cc_sent = sent;
        expected.insert(expected.end(), step.lines.begin(), step.lines.end());
        ASSERT_TRUE(wait_for_lines(expected)) << prog.out;
    }
    // Nothing more, nothing twice, up to a Note On of the test's own.
    ASSERT_NO_FATAL_FAILURE(sync());
    Lines sync_note = lines(sync_lines(next_sync - 1));
    expected.insert(expected.end(), sync_note.begin(), sync_note.end());
    EXPECT_EQ(lines(prog.out.substr(start, sync_end - start)), expected);
    ASSERT_NO_FATAL_FAILURE(record_on(0.5, 48000));
    ToneCheck t = expect_tone({expected_table(48000, 262), expected_table(48000, 312)}, settled_at);
    // The periods from the one that carried the Control Change on the
    // master to the first heard there at the new pitch (one on a local
    // server): what the network adds, for the documentation.
    size_t at = recorded_index(rec, cc_sent);
    if (!t.switches.empty() && at != SIZE_MAX && t.switches[0] >= at)
        RecordProperty("cc_to_pitch_periods", static_cast<int>((t.switches[0] - at) / 256));
}

// ---- The master or the link gone ---------------------------------------

// The master killed: the slave waits for another, and the program runs on,
// its window answering. A master started again at another rate and period
// size brings the rate's line once; the slave, started with -s, makes its
// connections again, so the program is heard again, its table unchanged
// until the next retune, which takes the new rate; MIDI is reported once.
TEST_F(Netjack, MasterKilledAndStartedAgain) {
    start_pair(48000, 256, 2);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(connect_probes());
    kill_master(SIGKILL);
    forget_probes();
    keep_reading(prog, 1s);
    ASSERT_FALSE(prog.ended) << "the program ended with the master: " << prog.err;
    ASSERT_NO_FATAL_FAILURE(window_answers("el valor és 263"));

    start_master(44100, 512);
    ASSERT_TRUE(wait_for_output(prog, "the sample rate is now 44100/sec\n"))
        << prog.out << slave_log_tail();
    start_master_probes(3);
    ASSERT_NO_FATAL_FAILURE(connect_probes());
    send_midi(midi, {0xB0, 1, 10});
    ASSERT_TRUE(wait_for_lines({"Missatge CC", "1", "10", "el valor és 272"})) << prog.out;
    ASSERT_NO_FATAL_FAILURE(sync());
    ASSERT_NO_FATAL_FAILURE(record_on(0.5, 44100));
    expect_tone({expected_table(48000, 263), expected_table(44100, 272)}, settled_at);
    ASSERT_FALSE(prog.ended) << prog.err;
    const std::string &out = prog.out;
    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("the sample rate is now 44100/sec\n"), 1u) << out;
    EXPECT_EQ(count("Missatge CC\n1\n10\n"), 1u) << out;
    EXPECT_EQ(count("el valor és 272\n"), 1u) << out;
    EXPECT_EQ(prog.err, "cannot connect output ports\n") << "no more than at start-up";
}

// The slave's interface down for a few seconds, then up again: the master
// drops the slave's client and the slave waits for the master, the program
// running on; once the link is back the slave joins again, the program is
// heard again and the MIDI sent after it reported, once.
TEST_F(Netjack, LinkCutAndRestored) {
    start_pair(48000, 256, 2);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(connect_probes());
    ASSERT_TRUE(set_link(false));
    // Cut until the master has let the slave's client go.
    auto gone = [&] { return slave_port_on_master(watcher, "from_slave_1", 0ms).empty(); };
    auto cut = std::chrono::steady_clock::now();
    EXPECT_TRUE(read_until(prog, gone, 20s)) << "the master kept the slave's client";
    RecordProperty("master_let_go_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - cut)
                                        .count()));
    keep_reading(prog, 3s);
    ASSERT_FALSE(prog.ended) << "the program ended with the link: " << prog.err;
    ASSERT_NO_FATAL_FAILURE(window_answers("el valor és 263"));
    ASSERT_TRUE(set_link(true));

    close_probes();
    start_master_probes(2);
    ASSERT_NO_FATAL_FAILURE(connect_probes());
    send_midi(midi, {0x90, 70, 33});
    send_midi(midi, {0xB0, 2, 20});
    ASSERT_TRUE(
        wait_for_lines({"Note on", "70", "33", "Missatge CC", "2", "20", "el valor és 282"}))
        << prog.out;
    ASSERT_NO_FATAL_FAILURE(sync());
    ASSERT_NO_FATAL_FAILURE(record_on(0.5, 48000));
    expect_tone({expected_table(48000, 263), expected_table(48000, 282)}, settled_at);
    ASSERT_FALSE(prog.ended) << prog.err;
    for (const char *text : {"Note on\n70\n33\n", "el valor és 282\n", "el valor és 263\n"})
        EXPECT_EQ(prog.out.find(text), prog.out.rfind(text)) << text << " reported twice";
    EXPECT_EQ(prog.err, "cannot connect output ports\n") << "no more than at start-up";
}

// ---- The ways it ends ---------------------------------------------------

// The slave's server killed: the program ends with status 1, the lines it
// had to write written.
TEST_F(Netjack, SlaveKilledEndsWithStatus1) {
    start_pair(48000, 256, 1);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(connect_probes());
    send_midi(midi, {0x90, 64, 90});
    ASSERT_TRUE(wait_for_lines({"Note on", "64", "90"}));
    kill_slave(SIGKILL);
    ASSERT_TRUE(wait_exit(prog)) << "still running after the slave was killed";
    ASSERT_TRUE(WIFEXITED(prog.status)) << "ended by signal " << WTERMSIG(prog.status);
    EXPECT_EQ(exit_code(prog), 1);
    EXPECT_EQ(out_lines(), (Lines{"Note on", "64", "90"}));
}

// The window closed: status 0, and the program's client has left the slave,
// which still serves the master.
TEST_F(Netjack, WindowClosedLeavesTheSlave) {
    start_pair(48000, 256, 1);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(connect_probes());
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog)) << "still running after its window was closed";
    EXPECT_EQ(exit_code(prog), 0) << prog.err;
    Lines ports = slave_ports();
    ASSERT_FALSE(ports.empty()) << "the slave ended with the program\n" << slave_log_tail();
    for (const std::string &p : ports)
        EXPECT_NE(p.rfind(std::string(NAME) + ":", 0), 0u) << p << " left on the slave";
    EXPECT_TRUE(slave_running());
    EXPECT_FALSE(slave_port_on_master(watcher, "from_slave_1", 0ms).empty());
}

} // namespace

int main(int argc, char **argv) {
    setenv("TUNORAK_E2E_SERVER_KIND", "netjack", 0); // the harness's row of the slave
    ::testing::InitGoogleTest(&argc, argv);
    // Listed with no namespace, display or root: scripts/docs reads the list.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Namespaces are made while this process has one thread.
    if (std::string why = make_network(); !why.empty()) return not_run("the netjack2 leg", why);
    signal(SIGPIPE, SIG_IGN);
    start_display();
    int status = RUN_ALL_TESTS();
    stop_display();
    end_network();
    return status;
}
