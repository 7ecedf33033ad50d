// End to end: start-up, the tone, MIDI reports and retuning, the slider, and
// the ways the program ends, against a real server and display.
#include "fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::vector<float> T262 = expected_table(48000, 262);

using Lines = std::vector<std::string>;
using Startup = ProgramTest;
using Tone = ProgramTest;
using Ending = ProgramTest;

// Counts the clients that join the server while it is alive, and notes the
// arrival of the test's own marker client.
struct Joined {
    std::atomic<int> others{0};
    std::atomic<bool> marker{false};
};
void client_registration(const char *name, int registered, void *arg) {
    Joined *j = static_cast<Joined *>(arg);
    if (!registered) return;
    if (std::string(name) == "marker")
        j->marker.store(true);
    else
        j->others.fetch_add(1);
}

// Mapped, and so on the screen: no window manager runs.
bool viewable(unsigned long window) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return false;
    XWindowAttributes a{};
    bool shown = XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable;
    XCloseDisplay(d);
    return shown;
}

// ---- Start-up ------------------------------------------------------------

class UsageTest : public ProgramTest,
                  public ::testing::WithParamInterface<std::vector<std::string>> {};

// The window is shown before the usage line is written: with standard error
// full, the program blocks on that line, and by then its window must be up.
// Then the line, status 1, and no client joins.
TEST_P(UsageTest, WindowThenUsageAndNoClient) {
    start_server();
    watcher = open_test_client("watcher");
    Joined joined;
    jack_set_client_registration_callback(watcher, client_registration, &joined);
    jack_activate(watcher);

    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    std::string filler;
    prog = spawn_with_stream_full(2, argv, filler);
    bool shown = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !shown && std::chrono::steady_clock::now() < deadline;) {
        unsigned long w = find_window("Glimmerbox", 0ms);
        shown = w && viewable(w);
        if (!shown) std::this_thread::sleep_for(10ms);
    }
    // Nothing of standard error has been read: the program cannot have
    // written its line yet, nor ended.
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(prog.pid), &ended, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_EQ(ended.si_pid, 0) << "ended with standard error full";
    EXPECT_TRUE(shown) << "no window shown while the usage line waits";

    ASSERT_TRUE(wait_exit(prog));
    EXPECT_EQ(exit_code(prog), 1);
    EXPECT_EQ(prog.err, filler + "usage: ./tunorak gleam_client \n");
    EXPECT_EQ(prog.out, "");

    // Notices come in order: once the marker's arrival is told, so is that
    // of any client the program opened. A notice the library loses (it can)
    // only makes this wait longer.
    jack_client_t *marker = open_test_client("marker");
    ASSERT_NE(marker, nullptr);
    read_until(
        prog, [&] { return joined.marker.load(); }, 3s);
    jack_client_close(marker);
    EXPECT_EQ(joined.others.load(), 0);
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
    ASSERT_GE(err.size(), 3u) << c.err;
    EXPECT_EQ(err[err.size() - 2], "jack server not running?"); // and why, last
    for (size_t i = 0; i + 2 < err.size(); ++i)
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

    jack_port_t *output = find_port(watcher, "e2e:output");
    jack_port_t *in = find_port(watcher, "e2e:in");
    ASSERT_NE(output, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(jack_port_type(output), "32 bit float mono audio");
    EXPECT_STREQ(jack_port_type(in), "8 bit raw midi");
    EXPECT_TRUE(jack_port_flags(output) & JackPortIsOutput);
    EXPECT_TRUE(jack_port_flags(in) & JackPortIsInput);
    EXPECT_FALSE(port_exists("extra:output"));
    EXPECT_EQ(prog.err, "");
}

// GTK's options may stand on either side of the client name.
TEST_F(Startup, GtkOptionsAroundTheClientName) {
    start_graph({}, 1, false);
    start_program({"--name", "x", NAME, "--sync"}); // joined as NAME
    EXPECT_EQ(from_line(out_lines(), "engine sample rate: 48000").size(), 1u);
    const char **ports = jack_get_ports(watcher, nullptr, nullptr, 0);
    ASSERT_NE(ports, nullptr);
    for (const char **p = ports; *p; ++p)
        for (const char *client : {"x:", "--name:", "--sync:"})
            EXPECT_NE(std::string(*p).rfind(client, 0), 0u) << *p;
    jack_free(ports);
    // GTK took --name for itself: it names the window's class.
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(d, w, &hint));
    EXPECT_STREQ(hint.res_name, "x");
    XFree(hint.res_name);
    XFree(hint.res_class);
    XCloseDisplay(d);
    EXPECT_EQ(prog.err, "");
}

// The window as built: title, default size, centred on the screen, and the
// slider at 130, 20 in its 50 x 120 with its value above the trough. No
// window manager runs, so the window keeps what the program asked for. The
// slider has no X window of its own (GTK draws it into the top-level
// window), so it is found by its pixels: everything drawn on the window's
// background is the slider.
TEST_F(Startup, WindowAsBuilt) {
    start_graph({}, 1, false);
    start_program();
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(d, w, &a));
    EXPECT_EQ(a.width, 200);
    EXPECT_EQ(a.height, 180);
    EXPECT_EQ(a.x, (WidthOfScreen(a.screen) - 200) / 2);
    EXPECT_EQ(a.y, (HeightOfScreen(a.screen) - 180) / 2);

    // What is drawn, once it is drawn: two grabs alike, not all background.
    std::vector<unsigned long> pixels, last;
    auto drawn = [&] {
        XImage *image = XGetImage(d, w, 0, 0, 200, 180, AllPlanes, ZPixmap);
        if (!image) return false;
        pixels.assign(200 * 180, 0);
        for (int y = 0; y < 180; ++y)
            for (int x = 0; x < 200; ++x)
                pixels[y * 200 + x] = XGetPixel(image, x, y);
        XDestroyImage(image);
        bool same = pixels == last;
        last = pixels;
        return same && std::count(pixels.begin(), pixels.end(), pixels[0]) < 200 * 180;
    };
    ASSERT_TRUE(read_until(prog, drawn, 20s)) << "the window is not drawn";
    XCloseDisplay(d);

    // The bounds of what is drawn, and its runs of rows: the value above,
    // then the trough. The value is text in the toolkit's default font,
    // DejaVu Sans from fonts-dejavu-core (installed with the tests), with
    // which the bounds below were measured.
    int left = 200, right = -1;
    std::vector<std::pair<int, int>> runs;    // [first, last] rows
    std::vector<std::pair<int, int>> columns; // the [left, right] of each run
    for (int y = 0; y < 180; ++y) {
        int l = 200, r = -1;
        for (int x = 0; x < 200; ++x)
            if (pixels[y * 200 + x] != pixels[0]) l = std::min(l, x), r = std::max(r, x);
        if (r < 0) continue;
        left = std::min(left, l), right = std::max(right, r);
        if (runs.empty() || runs.back().second != y - 1) {
            runs.push_back({y, y});
            columns.push_back({l, r});
        }
        runs.back().second = y;
        columns.back() = {std::min(columns.back().first, l), std::max(columns.back().second, r)};
    }
    ASSERT_EQ(runs.size(), 2u) << "not a value above a trough";
    const auto value = runs[0], trough = runs[1];
    // Centred in the 50 pixels from x 130.
    EXPECT_GE(left, 130);
    EXPECT_LE(right, 179);
    EXPECT_EQ(left + right, 130 + 179) << left << " to " << right;
    // The value at the top of the 120 rows from y 20, over the trough, which
    // ends at their bottom (less its focus line when it has no focus).
    EXPECT_GE(value.first, 20);
    EXPECT_LE(value.first, 26);
    EXPECT_LE(value.second - value.first, 16);
    EXPECT_GE(columns[0].first, columns[1].first);
    EXPECT_LE(columns[0].second, columns[1].second);
    EXPECT_GE(trough.first, value.second + 2);
    EXPECT_GE(trough.second, 139 - 2);
    EXPECT_LE(trough.second, 139);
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
    ASSERT_NE(sent_index, SIZE_MAX)
        << "sent at frame " << sent_at << ", periods recorded from " << rec->period_frames[0]
        << " to " << rec->period_frames[rec->periods.load() - 1];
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
    const Step over_100 = under_pipewire() && pipewire_major() >= 1
                              ? Step{{0xB0, 3, 200}, {"Missatge CC", "3", "72", "el valor és 334"}}
                              : Step{{0xB0, 3, 200}, {"Missatge CC", "3", "200"}};
    const Step steps[] = {
        // PipeWire passes a Note On of velocity 0 on as the Note Off it means.
        {{0x95, 60, 0}, under_pipewire() ? Lines{} : Lines{"Note on", "60", "0"}},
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
    std::string id = std::to_string(w);
    ASSERT_EQ(xdotool({"windowfocus", "--sync", id}), 0);
    ASSERT_EQ(xdotool({"key", "--clearmodifiers", "Up"}), 0);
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
    ASSERT_TRUE(wait_exit(prog));
    EXPECT_EQ(exit_code(prog), 0) << prog.err;
    EXPECT_TRUE(read_until(
        prog, [&] { return !port_exists("e2e:output"); }, 1s));
    EXPECT_FALSE(port_exists("e2e:in"));
    EXPECT_FALSE(port_exists("a2j:in")); // nothing left behind by the wiring either
    EXPECT_EQ(without_leaving_noise(prog.err), "");
}

// Started with its standard output and error closed, the program must not
// write its lines into the files that take their numbers (its display
// connection, its wake-up counters): it follows Control Change and ends on
// the window's close as it does with both streams open.
TEST_F(Ending, ClosedStandardStreamsChangeNothing) {
    start_graph({}, 1);
    prog = spawn({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-", program(), NAME});
    ASSERT_TRUE(read_until(
        prog, [&] { return wiring_clients_gone.load() > 0; }, 20s))
        << "the wiring never ended";
    for (int fd : {1, 2}) {
        std::string link = "/proc/" + std::to_string(prog.pid) + "/fd/" + std::to_string(fd);
        char target[256] = "";
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // Closed still, or a sink: nothing else may be behind the number.
        if (n >= 0) {
            EXPECT_STREQ(target, "/dev/null") << "standard stream " << fd;
        }
    }
    ASSERT_EQ(link_ports(watcher, "midisrc:out", std::string(NAME) + ":in"), 0)
        << "MIDI could not be linked to the program";
    for (uint8_t value = 1; value <= 40; ++value)
        wait_sent(midi, send_midi(midi, {0xB0, 7, value}));
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog)) << "the closed window did not end it";
    EXPECT_EQ(exit_code(prog), 0);
}

class ServerEnd : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServerEnd, ServerGoneEndsWithStatusOneAndTheLinesWritten) {
    start_graph({}, 1);
    start_program();
    connect_probes();
    const size_t from = rec->recorded.load();
    wait_sent(midi, send_midi(midi, {0x90, 64, 90}));
    kill_server(GetParam());
    ASSERT_TRUE(wait_exit(prog)) << "still running after the server ended";
    ASSERT_TRUE(WIFEXITED(prog.status)) << "ended by signal " << WTERMSIG(prog.status);
    EXPECT_EQ(exit_code(prog), 1);
    // The Note On's cycle may have been lost, and the Note On with it.
    Lines out = out_lines();
    if (out.empty() && lost_cycles(rec, from) > 0) {
        RecordProperty("note_lost_with_a_cycle", 1);
        return;
    }
    EXPECT_EQ(out, (std::vector<std::string>{"Note on", "64", "90"}));
}

// A standard stream full and never read, with the server gone: standard
// error, which the library's thread that reports the lost server as errors
// writes to, must not keep it from saying the server is gone; standard
// output, which the ending waits on, must not keep the program from ending
// (the safety exit ends it).
TEST_P(ServerEnd, StandardStreamNeverReadStillEndsWithStatusOne) {
    for (int fd : {1, 2}) {
        SCOPED_TRACE(fd == 1 ? "standard output never read" : "standard error never read");
        start_graph({}, 1, false);
        std::string filler;
        prog = spawn_with_stream_full(fd, {program(), NAME}, filler);
        int &stream = fd == 1 ? prog.out_fd : prog.err_fd;
        int held = stream; // kept full: the test never reads it
        stream = -1;
        ASSERT_TRUE(wait_wired()) << prog.err;
        kill_server(GetParam());
        bool ended = wait_exit(prog, 20s);
        close(held);
        ASSERT_TRUE(ended) << "still running 20 s after the server ended";
        ASSERT_TRUE(WIFEXITED(prog.status)) << "ended by signal " << WTERMSIG(prog.status);
        EXPECT_EQ(exit_code(prog), 1);
        TearDown();
    }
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
    const size_t from = rec->recorded.load();
    midi->flood_per_period.store(per_period);
    std::this_thread::sleep_for(5s); // standard output left unread
    midi->flood_per_period.store(0);
    uint32_t sent = midi->flood_sent.load();
    // Read until the backlog is out: the last report in, unless a lost cycle
    // took it, and nothing more for half a second.
    const std::string last = "Note on\n" + std::to_string((sent - 1) & 0x7F) + "\n" +
                             std::to_string((sent - 1) >> 7 & 0x7F) + "\n";
    read_until(
        prog,
        [&] {
            return prog.out.size() >= last.size() &&
                   prog.out.compare(prog.out.size() - last.size(), last.size(), last) == 0;
        },
        20s);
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
    // counted apart. A cycle lost by the program or its source may break the
    // numbering too (a period seen cut short, begun late or twice), up to
    // three times; where none was lost, any other break is a line lost.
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
    const unsigned breaks = gaps + ((next & 0x3FFF) != (sent & 0x3FFF)),
                   lost = lost_cycles(rec, from);
    RecordProperty("lost_cycles", static_cast<int>(lost));
    if (breaks > 3 * lost) {
        EXPECT_NE(prog.err.find("dropped"), std::string::npos)
            << "lines lost without a word (" << breaks << " breaks, " << lost << " cycles lost)";
    } else if (breaks == 0 && server_gaps == 0) {
        EXPECT_EQ(out.size(), 3u * sent);
    }

    // The window answers again once its output flows.
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(w)}), 0);
    ASSERT_EQ(xdotool({"key", "Up"}), 0);
    EXPECT_TRUE(wait_for_output(prog, "el valor és 263\n")) << "the window does not answer";
}

// Standard output left unread while far more reports arrive than the
// program's queue holds: the sound goes on; once the output is read, the
// reports that found room come whole and in order, the others are counted on
// standard error, and the slider has the latest value all the same.
TEST_F(Ending, FullReportQueueCountsWhatItDrops) {
    if (under_jack1())
        GTEST_SKIP() << "JACK1's MIDI buffer takes some 250 messages a period: the flood would "
                        "outlast the recording";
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
    const size_t from = rec->recorded.load();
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
    // retune line. Where the program or its source lost a cycle, a period's
    // reports may be missing or come twice: up to three breaks in the
    // numbering a lost cycle, none where none was lost.
    ASSERT_EQ(prog.out.back(), '\n');
    std::vector<std::string> out = out_lines();
    const unsigned lost = lost_cycles(rec, from);
    RecordProperty("lost_cycles", static_cast<int>(lost));
    uint32_t written = 0, next = 0, breaks = 0, first_break = 0;
    size_t i = 0;
    for (; i + 2 < out.size() && out[i] == "Note on"; i += 3, ++written) {
        uint32_t n = std::stoul(out[i + 1]) | std::stoul(out[i + 2]) << 7;
        if (n != (next & 0x3FFF) && breaks++ == 0) first_break = written;
        next = n + 1;
    }
    EXPECT_LE(breaks, 3 * lost) << "reports missing or out of order, the first at report "
                                << first_break << ", where " << lost << " cycles were lost";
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
    // Those the lost cycles took or brought twice aside: up to three
    // periods' worth for each, as with the breaks above.
    const int64_t unaccounted = int64_t{flooded} + 1 - static_cast<int64_t>(dropped + written);
    EXPECT_LE(std::llabs(unaccounted), int64_t{3} * lost * midi->flood_most.load())
        << written << " written, " << dropped << " dropped, " << flooded + 1 << " sent";
    RecordProperty("reports_written", static_cast<int>(written));
}

} // namespace
