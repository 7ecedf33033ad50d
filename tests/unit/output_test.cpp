// Standard output's writer: lines from several threads come out whole and
// in each thread's order, a queue nobody drains drops reports before the
// other lines and counts both, and the ending waits for what was queued.
#include "output.h"
#include "standard_streams.h"
#include "text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Where failures are told while standard output is taken over.
int failures_fd = -1;

class FailuresToTheSavedOutput : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult &result) override {
        if (failures_fd < 0 || !result.failed()) return;
        std::string text = std::string(result.file_name() ? result.file_name() : "") + ":" +
                           std::to_string(result.line_number()) + ": " + result.message() + "\n";
        ssize_t ignored = write(failures_fd, text.data(), text.size());
        (void)ignored;
    }
};

// The ending's wait for the lines queued, with the test reading them out
// meanwhile; what was read.
std::string finish_while_reading(int fd) {
    std::atomic<bool> finished{false};
    std::thread ending([&] {
        finish_output();
        finished.store(true);
    });
    std::string text;
    while (!finished.load())
        text += StandardStreams::read_all(fd, 10);
    ending.join();
    return text + StandardStreams::read_all(fd);
}

// One test, as the writer is started once for the process.
TEST(Output, OrderDropsAndTheEnding) {
    static bool listening = false;
    if (!listening) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresToTheSavedOutput);
        listening = true;
    }
    StandardStreams io(true, 4096); // a small pipe, soon full
    failures_fd = io.saved_out;
    struct Forget {
        ~Forget() { failures_fd = -1; }
    } forget;                         // before the streams are given back
    constexpr size_t QUEUE = 1 << 20; // the program's own size
    ASSERT_TRUE(start_output(QUEUE));

    // Two threads at once, as the main thread and a notification thread
    // write: every line whole, each thread's own in order.
    constexpr int LINES = 300; // well within the queue, read or not
    std::thread other([] {
        for (int i = 0; i < LINES; ++i)
            output_line("rate %d\n", i);
    });
    std::string out;
    for (int i = 0; i < LINES; ++i) {
        output_report({static_cast<uint8_t>(i % 2 ? 0x90 : 0xB0), static_cast<uint8_t>(i & 0x7F),
                       static_cast<uint8_t>(i >> 7)});
        out += StandardStreams::read_all(io.out, 0);
    }
    other.join();
    out += finish_while_reading(io.out);
    std::vector<std::string> lines = ::lines(out);
    int next_rate = 0, next_report = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("rate ", 0) == 0) {
            ASSERT_EQ(lines[i], "rate " + std::to_string(next_rate++));
            continue;
        }
        ASSERT_LE(i + 2, lines.size() - 1) << "a cut report";
        ASSERT_EQ(lines[i], next_report % 2 ? "Note on" : "Missatge CC") << "line " << i;
        ASSERT_EQ(lines[i + 1], std::to_string(next_report & 0x7F));
        ASSERT_EQ(lines[i + 2], std::to_string(next_report >> 7));
        ++next_report;
        i += 2;
    }
    EXPECT_EQ(next_rate, LINES);
    EXPECT_EQ(next_report, LINES);
    EXPECT_EQ(StandardStreams::read_all(io.err, 0), "");

    // Nobody reads: the queue fills, reports stop short of its last
    // sixteenth, the other lines still find all of that room, and nothing
    // waits. Each of these lines takes 16 bytes of the queue (its 13
    // characters and a record's head of 3), so that they fill the room to
    // its last byte: 4,096 lines, 64 KiB.
    constexpr int FLOOD = QUEUE / 3 + 50000; // more than the queue holds, with the writer's part
    constexpr int AFTER = QUEUE / 16 / 16;
    for (int i = 0; i < FLOOD; ++i)
        output_report({0x90, 1, 2});
    for (int i = 0; i < AFTER; ++i)
        output_line("pitch %06d\n", i);
    lines = ::lines(finish_while_reading(io.out));
    size_t reports = 0, pitches = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "Note on") {
            ASSERT_EQ(pitches, 0u) << "a report after the pitch lines";
            ++reports;
            i += 2;
        } else {
            char pitch[16];
            snprintf(pitch, sizeof pitch, "pitch %06zu", pitches);
            ASSERT_EQ(lines[i], pitch) << "line " << i;
            ++pitches;
        }
    }
    EXPECT_EQ(pitches, static_cast<size_t>(AFTER));
    EXPECT_LT(reports, static_cast<size_t>(FLOOD));
    EXPECT_EQ(StandardStreams::read_all(io.err),
              std::to_string(FLOOD - reports) +
                  " Note On and Control Change reports dropped: output was too slow\n");
}

} // namespace
