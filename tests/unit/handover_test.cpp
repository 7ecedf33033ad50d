// The hand-over between the threads: report queue, pending value, wake-ups,
// and when replaced tables are released.
#include "handover.h"
#include "table_swap.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

bool woken() {
    pollfd p{handover_wake_fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

class HandoverTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(handover_init(4)); }
    void TearDown() override { handover_free(); }
};

TEST_F(HandoverTest, FullQueueDropsAndCountsInsteadOfBlocking) {
    for (uint8_t i = 0; i < 10; ++i)
        post_report(0x90, i, i);
    Report r;
    uint8_t next = 0;
    while (take_report(&r)) {
        EXPECT_EQ(r.num, next);
        ++next;
    }
    EXPECT_GE(next, 4); // at least the capacity asked for, in order
    EXPECT_EQ(take_dropped(), 10u - next);
    EXPECT_EQ(take_dropped(), 0u); // counted once
    post_report(0xB0, 7, 64);      // room again
    ASSERT_TRUE(take_report(&r));
    EXPECT_EQ(r.kind, 0xB0);
    EXPECT_EQ(r.valor, 64);
}

TEST_F(HandoverTest, PendingValueIsTakenOnceAndTheLatestWins) {
    EXPECT_EQ(take_pending_cc(), -1);
    post_cc(3);
    post_cc(0);
    EXPECT_EQ(take_pending_cc(), 0); // 0 is a value, not "nothing waiting"
    EXPECT_EQ(take_pending_cc(), -1);
}

TEST_F(HandoverTest, WakesOnlyAfterAPeriodThatHandedSomethingOver) {
    end_period_handover();
    EXPECT_FALSE(woken());
    post_report(0x90, 1, 2);
    EXPECT_FALSE(woken()); // not before the period ends
    end_period_handover();
    EXPECT_TRUE(woken());
    clear_wake();
    EXPECT_FALSE(woken());
    post_cc(5);
    end_period_handover();
    end_period_handover(); // once per period that handed over
    EXPECT_TRUE(woken());
    clear_wake();
    EXPECT_FALSE(woken());
}

TEST(TableSwap, ReplacedTableIsKeptUntilAPeriodBeginsAfterTheSwap) {
    ToneTable *a = build_cycle(48000, 262);
    ToneTable *b = build_cycle(48000, 326);
    ToneTable *c = build_cycle(48000, 362);
    publish_table(a);
    EXPECT_EQ(begin_period_table(), a); // this period holds a

    publish_table(b);
    reclaim_tables();
    EXPECT_EQ(retired_table_count(), 1u); // a may still be read
    EXPECT_EQ(a->samincy, 183u);

    EXPECT_EQ(begin_period_table(), b); // the next period takes b
    reclaim_tables();
    EXPECT_EQ(retired_table_count(), 0u);

    publish_table(c); // b is held by the period begun above
    EXPECT_EQ(retired_table_count(), 1u);
    release_tables();
    EXPECT_EQ(retired_table_count(), 0u);
    EXPECT_EQ(begin_period_table(), nullptr);
}

} // namespace
