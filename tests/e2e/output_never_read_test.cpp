// End to end: a standard output (or error) nobody reads - the sound, the
// window, the report queue, the server gone and the window closed meanwhile.
#include "fault_injection.h"
#include "fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace {

const std::vector<float> T262 = expected_table(48000, 262);

using Lines = std::vector<std::string>;
using OutputNeverRead = ProgramTest;

// The tone heard: from the settled point on, these tables in turn, the last
// one playing now.
bool tone_follows(Recorder *rec, size_t from, const std::vector<std::vector<float>> &tables) {
    ToneCheck t = follow_tone(rec, tables, from);
    return t.ok && t.switches.size() + 1 == tables.size();
}

// With standard output full and not read, the window still answers: a key
// and a Control Change retune the tone, and closing the window takes the
// program out of the server at once. The lines come in order once the
// output is read, and the program ends with status 0.
TEST_F(OutputNeverRead, WindowKeysAndControlChangeAnswerWhileNobodyReadsStandardOutput) {
    start_graph({}, 8);
    std::string filler;
    prog = spawn_with_stream_full(1, {program(), NAME}, filler);
    int held = prog.out_fd; // not read until the window is closed
    prog.out_fd = -1;
    ASSERT_TRUE(wait_wired()) << prog.err;
    ASSERT_EQ(link_ports(watcher, "midisrc:out", "e2e:in"), 0) << "no MIDI link";
    ASSERT_EQ(record_from(watcher, rec, "e2e:output"), 0) << "no link to the recorder";
    ASSERT_TRUE(read_until(
        prog, [&] { return sound_heard(rec); }, 20s))
        << "no sound from the program";
    const size_t from = rec->recorded.load();
    const std::vector<float> t262 = expected_table(48000, 262), t263 = expected_table(48000, 263),
                             t312 = expected_table(48000, 312);

    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(press_keys(w, {"Up"}));
    auto retuned_by_key = [&] { return tone_follows(rec, from, {t262, t263}); };
    EXPECT_TRUE(read_until(prog, retuned_by_key, 20s)) << "a key did not retune";
    send_midi(midi, {0xB0, 7, 50});
    auto retuned_by_cc = [&] { return tone_follows(rec, from, {t262, t263, t312}); };
    EXPECT_TRUE(read_until(prog, retuned_by_cc, 20s)) << "a Control Change did not retune";

    close_window(w);
    auto port_gone = [&] { return !port_exists("e2e:output"); };
    EXPECT_TRUE(read_until(prog, port_gone, 20s))
        << "closing the window did not take the program out of the server";
    prog.out_fd = held;
    ASSERT_TRUE(wait_exit(prog, 10s));
    EXPECT_TRUE(exited_with(prog, 0));
    Lines out = lines(prog.out.substr(filler.size()));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(Lines(out.begin(), out.begin() + 2),
              (Lines{"the sample rate is now 48000/sec", "engine sample rate: 48000"}));
    EXPECT_EQ(from_line(out, "el valor és 263"),
              (Lines{"el valor és 263", "Missatge CC", "7", "50", "el valor és 312"}));
}
// A standard stream full and never read, with the server gone: standard
// error, which the library's thread that reports the lost server as errors
// writes to, must not keep it from saying the server is gone; standard
// output, which the ending waits on, must not keep the program from ending
// (the safety exit ends it).
// The window closed while standard output is full and never read at all:
// the program leaves the server at once, and since the lines it still holds
// can never be written, the safety exit ends it within its bound, with
// status 1 (the bound is the program's few seconds; the test's is one only a
// hang exceeds).
TEST_F(OutputNeverRead, WindowClosedWhileStandardOutputIsNeverReadEndsWithStatusOne) {
    start_graph({}, 1, false);
    std::string filler;
    prog = spawn_with_stream_full(1, {program(), NAME}, filler);
    int held = prog.out_fd; // never read
    prog.out_fd = -1;
    ASSERT_TRUE(wait_wired()) << prog.err;
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    auto port_gone = [&] { return !port_exists("e2e:output"); };
    EXPECT_TRUE(read_until(prog, port_gone, 20s))
        << "closing the window did not take the program out of the server";
    bool ended = wait_exit(prog, 15s);
    close(held);
    ASSERT_TRUE(ended) << "still running 15 s after its window closed, standard output full";
    ASSERT_TRUE(exited_with(prog, 1));
}

class ServerEndNeverRead : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServerEndNeverRead, StandardStreamNeverReadStillEndsWithStatusOne) {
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
        ASSERT_TRUE(exited_with(prog, 1));
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(ServerSignals, ServerEndNeverRead, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == SIGKILL ? std::string("killed")
                                                          : std::string("stopped");
                         });
// With nobody reading standard output the GUI thread stalls on its writes;
// the sound must not notice, and no line may go missing unreported.
TEST_F(OutputNeverRead, StandardOutputNotReadLeavesTheSoundUnbroken) {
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
    read_until_quiet(prog, 500ms);
    ASSERT_TRUE(recorded(rec->samples.size() - 4096));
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
    ASSERT_TRUE(press_keys(w, {"Up"}));
    EXPECT_TRUE(wait_for_output(prog, "el valor és 263\n")) << "the window does not answer";
}

// Standard output left unread while far more reports arrive than the
// program's queue holds: the sound goes on; once the output is read, the
// reports that found room come whole and in order, the others are counted on
// standard error, and the slider has the latest value all the same.
TEST_F(OutputNeverRead, FullReportQueueCountsWhatItDrops) {
    // JACK1's MIDI buffer takes some 250 messages a period, PipeWire's
    // libjack passes on some 1,300 (with more it drops the period's whole
    // buffer): filling the queue would outlast the recording; the queue is
    // the program's own, the same under any server.
    if (server().midi_events_per_period < 2000)
        GTEST_SKIP() << server().title << " passes on some " << server().midi_events_per_period
                     << " MIDI events a period: too slow a flood, which would outlast the "
                        "recording";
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
    read_until_quiet(prog, 300ms);
    ASSERT_TRUE(recorded(rec->recorded.load() + 48000 / 4));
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
