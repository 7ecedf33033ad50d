// The two threads at full speed: a GUI-side thread retuning as fast as it can
// while a real-time-side thread renders periods. Run under ThreadSanitizer and
// AddressSanitizer as well as plainly.
#include "handover.h"
#include "render.h"
#include "table_swap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A table whose every entry names its table and its position, so a period
// tells which table it was read from and where.
ToneTable *marked_table(uint32_t id, uint32_t length) {
    ToneTable *t = build_cycle(length * 300, 300);
    for (uint32_t i = 0; i < t->samincy; ++i)
        t->cycle[i] = static_cast<float>(id * 1000 + i);
    return t;
}

void no_events(const void *, uint32_t, MidiEvent *) {}

TEST(Concurrency, EveryPeriodIsOneWholeRunOfOneTable) {
    constexpr uint32_t RETUNES = 20000, PERIOD = 64;
    ASSERT_TRUE(handover_init(16));
    offset = 0;
    // Lengths by id, fixed before the threads start.
    std::vector<uint32_t> lengths(RETUNES + 1);
    for (uint32_t id = 0; id <= RETUNES; ++id)
        lengths[id] = 100 + (id * 37) % 90; // 100 to 189, as for 48 kHz
    publish_table(marked_table(0, lengths[0]));

    std::atomic<bool> done{false}, failed{false};
    std::string failure; // written by the real-time side, read after it ends
    uint64_t periods = 0;
    std::thread rt([&] {
        float out[PERIOD];
        uint32_t last_id = 0;
        while (!done.load() && failure.empty()) {
            uint32_t before = offset;
            const ToneTable *t = begin_period_table();
            render_period(out, PERIOD, t, EventList{0, no_events, nullptr});
            end_period_handover();
            ++periods;
            uint32_t id = static_cast<uint32_t>(out[0]) / 1000;
            uint32_t length = lengths[id];
            uint32_t pos = before < length ? before : 0;
            if (id < last_id) failure = "an older table came back";
            for (uint32_t i = 0; i < PERIOD && failure.empty(); ++i, pos = (pos + 1) % length)
                if (out[i] != static_cast<float>(id * 1000 + pos))
                    failure = "period " + std::to_string(periods) + " frame " + std::to_string(i) +
                              ": " + std::to_string(out[i]) + " is not entry " +
                              std::to_string(pos) + " of table " + std::to_string(id);
            if (offset != pos) failure = "read position not where the period left it";
            last_id = id;
            if (!failure.empty()) failed.store(true);
        }
    });
    for (uint32_t id = 1; id <= RETUNES && !failed.load(); ++id) {
        publish_table(marked_table(id, lengths[id]));
        if (id % 64 == 0) std::this_thread::yield(); // let some periods see each table
    }
    done.store(true);
    rt.join();
    EXPECT_EQ(failure, "");
    EXPECT_GT(periods, 100u);
    reclaim_tables();
    release_tables(); // nothing may be left for the leak checker
    EXPECT_EQ(retired_table_count(), 0u);
    handover_free();
}

// Reports and Control Change values cross while the GUI side takes them:
// in order, none twice, none lost without being counted, and the latest
// value waits last.
TEST(Concurrency, ReportsCrossInOrder) {
    constexpr uint32_t MESSAGES = 16000; // numbered in 14 bits
    ASSERT_TRUE(handover_init(256));
    std::atomic<bool> posted{false};
    std::thread rt([&] {
        for (uint32_t n = 0; n < MESSAGES; ++n) {
            post_report(0xB0, static_cast<uint8_t>(n & 0x7F), static_cast<uint8_t>(n >> 7));
            post_cc(static_cast<uint8_t>(n & 0x7F));
            if (n % 16 == 15) end_period_handover();
        }
        posted.store(true);
    });
    uint32_t taken = 0, dropped = 0;
    int last = -1;
    Report r;
    auto drain = [&] {
        while (take_report(&r)) {
            int n = r.num | r.valor << 7;
            ASSERT_GT(n, last) << "out of order or twice";
            last = n;
            ++taken;
        }
        dropped += take_dropped();
    };
    // Taken while they are posted; then whatever is left. A report lost
    // without being counted shows in the sum, rather than as a wait for it.
    while (!posted.load())
        drain();
    rt.join();
    drain();
    EXPECT_EQ(taken + dropped, MESSAGES);
    EXPECT_EQ(take_pending_cc(), static_cast<int>((MESSAGES - 1) & 0x7F));
    handover_free();
}

} // namespace
