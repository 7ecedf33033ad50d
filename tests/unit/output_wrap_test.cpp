// Standard output's writer with a queue so small that it wraps every few
// lines: a record that straddles the queue's end comes out whole, even when
// the writer reaches it while it is being put in.
#include "output.h"
#include "standard_streams.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Enough to wrap the queue some hundred thousand times; each report's two
// data bytes number it.
constexpr int LINES = 100000, REPORTS = 1 << 14;

std::string padded_line(int i) {
    return "line " + std::to_string(i) + " " + std::string(i % 37, 'x');
}

// Text lines from one thread and reports from another through the writer,
// read out as fast as it writes them; all that came on standard output.
std::string pass_through_writer() {
    StandardStreams io(false); // standard error, the drop counts, to /dev/null
    std::string text;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(io.out, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
    });
    if (!start_output(256)) abort();
    std::thread lines([] {
        for (int i = 0; i < LINES; ++i)
            output_line("%s\n", padded_line(i).c_str());
    });
    for (int i = 0; i < REPORTS; ++i)
        output_report({0x90, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>(i >> 7)});
    lines.join();
    finish_output();

    io.restore(); // the reader's end of the pipe sees the last writer go
    reader.join();
    return text;
}

TEST(OutputWrap, EveryLineWholeAndInOrder) {
    std::vector<std::string> got = lines(pass_through_writer());

    // Lines and reports may be dropped while the queue is full; what comes
    // is whole and in each thread's order.
    int last_line = -1, last_report = -1, lines = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == "Note on") {
            ASSERT_LT(i + 2, got.size()) << "a cut report";
            int num = std::stoi(got[i + 1]), valor = std::stoi(got[i + 2]);
            int index = num | valor << 7;
            ASSERT_TRUE(num < 128 && valor < 128 && index > last_report)
                << "report " << got[i] << " " << got[i + 1] << " " << got[i + 2] << " at line " << i
                << " after " << last_report;
            last_report = index;
            i += 2;
            continue;
        }
        int index = -1;
        ASSERT_EQ(sscanf(got[i].c_str(), "line %d", &index), 1) << "line " << i << ": " << got[i];
        ASSERT_EQ(got[i], padded_line(index)) << "line " << i;
        ASSERT_GT(index, last_line) << "line " << i;
        last_line = index;
        ++lines;
    }
    EXPECT_GT(lines, 0); // reports may all be dropped; text lines always find room
}

} // namespace
