// End to end: start-up, the tone, MIDI reports and retuning, the slider, and
// the ways the program ends, against a real server and display.
#include "fixture.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>
#include <thread>

namespace {

const std::vector<float> T262 = expected_table(48000, 262);

using Lines = std::vector<std::string>;
using Startup = ProgramTest;
using Tone = ProgramTest;
using Ending = ProgramTest;

// Counts the clients that join the server while it is alive.
void client_registration(const char *, int registered, void *arg) {
    if (registered) static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

// ---- Start-up ------------------------------------------------------------

class UsageTest : public ProgramTest,
                  public ::testing::WithParamInterface<std::vector<std::string>> {};

// The window comes up, then the usage line, and no client joins.
TEST_P(UsageTest, WindowThenUsageAndNoClient) {
    start_server();
    watcher = open_test_client("watcher");
    std::atomic<int> joined{0};
    jack_set_client_registration_callback(watcher, client_registration, &joined);
    jack_activate(watcher);

    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);

    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    prog = spawn(argv);
    ASSERT_TRUE(wait_exit(prog));
    EXPECT_EQ(exit_code(prog), 1);
    EXPECT_EQ(prog.err, "usage: ./tunorak gleam_client \n");
    EXPECT_EQ(prog.out, "");

    bool mapped = false;
    XSync(d, False);
    while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify) mapped = true;
    }
    XCloseDisplay(d);
    EXPECT_TRUE(mapped) << "the window was never shown";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(joined.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, UsageTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--sync"},
                                           std::vector<std::string>{"--name", "x", "--class", "y"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>> &info) {
                             return info.param.empty()
                                        ? std::string("no_argument")
                                        : "gtk_options_" + std::to_string(info.index);
                         });

TEST(NoServer, ServerErrorsThenNotRunning) {
    setenv("JACK_DEFAULT_SERVER", "tunorak-none", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    Child c = spawn({program(), "e2e"});
    ASSERT_TRUE(wait_exit(c));
    EXPECT_EQ(exit_code(c), 1);
    std::vector<std::string> err = lines(c.err);
    ASSERT_GE(err.size(), 2u) << c.err;
    EXPECT_EQ(err.back(), "jack server not running?");
    for (size_t i = 0; i + 1 < err.size(); ++i)
        EXPECT_EQ(err[i].rfind("JACK error: ", 0), 0u) << err[i];
    EXPECT_EQ(c.out, "");
}

TEST_F(Startup, LinesAndPortsWithExtraArgumentsIgnored) {
    start_graph({}, 1, false);
    start_program({NAME, "extra", "--more", "3"});
    std::vector<std::string> out = out_lines();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], "the sample rate is now 48000/sec");
    EXPECT_EQ(out[1], "engine sample rate: 48000");
    EXPECT_EQ(std::count(out.begin(), out.end(), "engine sample rate: 48000"), 1);

    jack_port_t *output = jack_port_by_name(watcher, "e2e:output");
    jack_port_t *in = jack_port_by_name(watcher, "e2e:in");
    ASSERT_NE(output, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(jack_port_type(output), "32 bit float mono audio");
    EXPECT_STREQ(jack_port_type(in), "8 bit raw midi");
    EXPECT_TRUE(jack_port_flags(output) & JackPortIsOutput);
    EXPECT_TRUE(jack_port_flags(in) & JackPortIsInput);
    EXPECT_FALSE(port_exists("extra:output"));
    EXPECT_EQ(prog.err, "");
}

// ---- The tone and MIDI ---------------------------------------------------

TEST_F(Tone, IsBitExactAndContinuous) {
    start_graph({}, 2.2);
    start_program();
    connect_probes();
    ASSERT_TRUE(wait_recorded(rec, rec->samples.size() - 4096));
    ToneCheck t = follow({T262});
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_GT(t.end - t.start, 48000u * 12 / 10);
    RecordProperty("server_glitches", static_cast<int>(t.lost + t.resyncs));
}

TEST_F(Tone, ControlChangeReportsThenRetunesCarryingThePosition) {
    start_graph({}, 2);
    start_program();
    connect_probes();
    ASSERT_TRUE(wait_recorded(rec, 48000 / 2));
    jack_nframes_t sent_at = wait_sent(midi, send_midi(midi, {0xB0, 7, 64}, 100));
    ASSERT_TRUE(wait_for_output(prog, "el valor és 326\n")) << prog.out;
    EXPECT_EQ(out_lines(), (std::vector<std::string>{"Missatge CC", "7", "64", "el valor és 326"}));

    ASSERT_TRUE(wait_recorded(rec, rec->samples.size() - 4096));
    ToneCheck t = follow({T262, expected_table(48000, 326)});
    ASSERT_TRUE(t.ok) << t.failure;
    ASSERT_EQ(t.switches.size(), 1u);
    size_t sent_index = recorded_index(rec, sent_at);
    ASSERT_NE(sent_index, SIZE_MAX);
    EXPECT_GT(t.switches[0], sent_index); // from a period after the message
    EXPECT_EQ(expected_table(48000, 326).size(), 147u);
}

TEST_F(Tone, NoteOnAndControlChangeReports) {
    start_graph({}, 1);
    start_program();
    connect_probes();
    std::vector<std::string> expected;
    const struct {
        std::vector<uint8_t> bytes;
        Lines lines;
    } steps[] = {
        // PipeWire passes a Note On of velocity 0 on as the Note Off it means.
        {{0x95, 60, 0}, under_pipewire() ? Lines{} : Lines{"Note on", "60", "0"}},
        {{0x9A, 61, 1}, {"Note on", "61", "1"}},
        {{0x80, 60, 0}, {}}, // Note Off: silent
        {{0xE0, 0, 64}, {}}, // pitch bend: silent
        {{0xBF, 1, 127}, {"Missatge CC", "1", "127", "el valor és 362"}},
        {{0xB0, 2, 127}, {"Missatge CC", "2", "127"}}, // the slider is there already
        {{0xB0, 3, 200}, {"Missatge CC", "3", "200"}}, // held at 100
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
    std::string id = std::to_string(w);
    ASSERT_EQ(xdotool({"windowfocus", "--sync", id}), 0);
    ASSERT_EQ(xdotool({"key", "--clearmodifiers", "Up"}), 0);
    ASSERT_TRUE(wait_for_output(prog, "el valor és 263\n", 3s)) << prog.out;
    ASSERT_EQ(xdotool({"key", "Up", "Up"}), 0);
    ASSERT_TRUE(wait_for_output(prog, "el valor és 265\n", 3s)) << prog.out;
    std::vector<std::string> retunes;
    for (const std::string &l : out_lines())
        if (l.rfind("el valor és", 0) == 0) retunes.push_back(l);
    EXPECT_EQ(retunes,
              (std::vector<std::string>{"el valor és 263", "el valor és 264", "el valor és 265"}));
    // The tone follows: 182 entries for 263, 181 for 264, 181 for 265.
    size_t now = rec->recorded.load();
    ASSERT_TRUE(wait_recorded(rec, now + 48000 / 2));
    ToneCheck t = follow({T262, expected_table(48000, 263), expected_table(48000, 264)});
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_EQ(t.switches.size(), 2u);
}

// ---- How it ends ---------------------------------------------------------

TEST_F(Ending, ClosingTheWindowEndsWithStatusZero) {
    start_graph({}, 1);
    start_program();
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog, 3s));
    EXPECT_EQ(exit_code(prog), 0);
    EXPECT_TRUE(read_until(
        prog, [&] { return !port_exists("e2e:output"); }, 1s));
    EXPECT_FALSE(port_exists("e2e:in"));
    EXPECT_FALSE(port_exists("a2j:in")); // nothing left behind by the wiring either
    EXPECT_EQ(prog.err, "");
}

class ServerEnd : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServerEnd, ServerGoneEndsWithStatusOneAndTheLinesWritten) {
    start_graph({}, 1);
    start_program();
    connect_probes();
    wait_sent(midi, send_midi(midi, {0x90, 64, 90}));
    kill_server(GetParam());
    ASSERT_TRUE(wait_exit(prog, 8s)) << "still running after the server ended";
    ASSERT_TRUE(WIFEXITED(prog.status)) << "ended by signal " << WTERMSIG(prog.status);
    EXPECT_EQ(exit_code(prog), 1);
    EXPECT_EQ(out_lines(), (std::vector<std::string>{"Note on", "64", "90"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerEnd, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == SIGKILL ? std::string("killed")
                                                          : std::string("stopped");
                         });

// With nobody reading standard output the GUI thread stalls on its writes;
// the sound must not notice, and no line may go missing unreported.
TEST_F(Ending, StandardOutputNotReadLeavesTheSoundUnbroken) {
    start_graph({}, 8);
    start_program();
    connect_probes();
    const uint32_t per_period = 16 * jack_get_buffer_size(watcher) / 256; // 3000 a second
    midi->flood_per_period.store(per_period);
    std::this_thread::sleep_for(5s); // standard output left unread
    midi->flood_per_period.store(0);
    uint32_t sent = midi->flood_sent.load();
    // Read until the backlog is out: nothing more for half a second.
    for (size_t before = SIZE_MAX; before != prog.out.size();) {
        before = prog.out.size();
        keep_reading(prog, 500ms);
    }
    ASSERT_TRUE(wait_recorded(rec, rec->samples.size() - 4096));
    ToneCheck t = follow({T262});
    EXPECT_TRUE(t.ok) << t.failure;
    RecordProperty("server_glitches", static_cast<int>(t.lost + t.resyncs));

    // Reports come in order, numbered by the source; a gap must be reported.
    // Whole periods of MIDI vanish with the cycles a server drops for the
    // whole graph (they never reach the program): such gaps, a whole number
    // of periods' worth from a period's first message, are the server's and
    // counted apart.
    std::vector<std::string> out = out_lines();
    uint32_t next = 0, gaps = 0, server_gaps = 0;
    for (size_t i = 0; i + 2 < out.size(); i += 3) {
        ASSERT_EQ(out[i], "Note on");
        uint32_t n = std::stoul(out[i + 1]) | std::stoul(out[i + 2]) << 7;
        uint32_t missing = (n - next) & 0x3FFF;
        if (missing != 0) {
            if (n % per_period == 0 && missing % per_period == 0)
                ++server_gaps;
            else
                ++gaps;
        }
        next = n + 1;
    }
    RecordProperty("server_gaps", static_cast<int>(server_gaps));
    EXPECT_GT(sent, 10000u);
    if (gaps > 0 || (next & 0x3FFF) != (sent & 0x3FFF)) {
        EXPECT_NE(prog.err.find("dropped"), std::string::npos) << "lines lost without a word";
    } else if (server_gaps == 0) {
        EXPECT_EQ(out.size(), 3u * sent);
    }

    // The window answers again once its output flows.
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(w)}), 0);
    ASSERT_EQ(xdotool({"key", "Up"}), 0);
    EXPECT_TRUE(wait_for_output(prog, "el valor és 263\n", 3s)) << "the window does not answer";
}

// Standard output left unread while far more reports arrive than the
// program's queue holds: the sound goes on; once the output is read, the
// reports that found room come whole and in order, the others are counted on
// standard error, and the slider has the latest value all the same.
TEST_F(Ending, FullReportQueueCountsWhatItDrops) {
    // PipeWire's libjack passes on some 1,300 MIDI events a period at most
    // (with more it drops the period's whole buffer), so filling the queue
    // would take it a quarter of a minute; the queue is the program's own,
    // the same under any server.
    if (under_pipewire()) GTEST_SKIP() << "too slow a flood under PipeWire";
    start_graph({}, 16);
    start_program();
    connect_probes();
    // Numbered Note Ons, as many a period as the MIDI buffer takes (some
    // 2,700 at 256 frames), until over three times what the queue holds
    // (some 350,000) has been sent, the output unread.
    const uint32_t flood = 1200000;
    midi->flood_per_period.store(1 << 16);
    for (int i = 0; i < 4000 && midi->flood_sent.load() < flood; ++i)
        std::this_thread::sleep_for(10ms);
    midi->flood_per_period.store(0);
    // A Control Change while the queue is still full: its report may find
    // no room, its value must reach the slider. Once it is out, the flood
    // is over.
    wait_sent(midi, send_midi(midi, {0xB0, 7, 50}));
    const uint32_t flooded = midi->flood_sent.load();
    ASSERT_GE(flooded, flood);

    ASSERT_TRUE(wait_for_output(prog, "el valor és 312\n", 30s)) << prog.err;
    for (size_t before = SIZE_MAX; before != prog.out.size();) {
        before = prog.out.size();
        keep_reading(prog, 300ms);
    }
    ASSERT_TRUE(wait_recorded(rec, rec->recorded.load() + 48000 / 4));
    ToneCheck t = follow({T262, expected_table(48000, 312)});
    EXPECT_TRUE(t.ok) << t.failure;
    EXPECT_EQ(t.switches.size(), 1u);
    RecordProperty("server_glitches", static_cast<int>(t.lost + t.resyncs));

    // What was written: whole lines; the source's Note Ons (n = 0, 1, ...
    // as note n % 128, velocity n / 128 % 128) in order from the first, none
    // missing until the queue was full; perhaps the Control Change; then its
    // retune line.
    ASSERT_EQ(prog.out.back(), '\n');
    std::vector<std::string> out = out_lines();
    uint32_t written = 0;
    size_t i = 0;
    for (; i + 2 < out.size() && out[i] == "Note on"; i += 3, ++written) {
        ASSERT_EQ(out[i + 1], std::to_string(written & 0x7F)) << "report " << written;
        ASSERT_EQ(out[i + 2], std::to_string(written >> 7 & 0x7F)) << "report " << written;
    }
    if (i < out.size() && out[i] == "Missatge CC") {
        ASSERT_EQ(
            std::vector<std::string>(out.begin() + i, out.begin() + std::min(i + 3, out.size())),
            (std::vector<std::string>{"Missatge CC", "7", "50"}));
        i += 3, ++written;
    }
    EXPECT_EQ(std::vector<std::string>(out.begin() + std::min(i, out.size()), out.end()),
              std::vector<std::string>{"el valor és 312"});

    // Every report is either written or counted as dropped.
    uint64_t dropped = 0;
    const std::string tail = " Note On and Control Change reports dropped: output was too slow";
    for (const std::string &l : lines(prog.err)) {
        size_t digits = l.find_first_not_of("0123456789");
        ASSERT_TRUE(digits > 0 && digits != std::string::npos && l.substr(digits) == tail) << l;
        dropped += std::stoull(l.substr(0, digits));
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(dropped + written, flooded + 1) << written << " written";
    RecordProperty("reports_written", static_cast<int>(written));
}

} // namespace
