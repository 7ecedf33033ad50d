// Tone tables: lengths, exact entries, and the slider-to-tone rule.
#include "tone_table.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The expected length is sr divided by tone with the fraction dropped: 48000 / 262 is about 183.2,
// so 183.
struct TableCase {
    uint32_t sr;
    int32_t tone;
    uint32_t length;
};

class TableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableTest, EntriesAreThoseOfTheSinglePrecisionStep) {
    const TableCase c = GetParam();
    ToneTable *table = build_cycle(c.sr, c.tone);
    ASSERT_NE(table, nullptr);
    // Fatal on mismatch, because the loop below indexes the table up to c.length.
    ASSERT_EQ(table->samincy, c.length);
    EXPECT_EQ(table->cycle[0], 0.0f);

    // The division runs in double and only its result is rounded to float; the loop widens that
    // rounded step again, so its error grows with i.
    const float step = static_cast<float>(6.28 / c.length);
    const double wide_step = 6.28 / c.length;
    uint32_t differ_from_wide = 0;
    for (uint32_t i = 0; i < c.length; ++i) {
        ASSERT_EQ(table->cycle[i], static_cast<float>(std::sin(i * static_cast<double>(step))))
            << "entry " << i;
        if (table->cycle[i] != static_cast<float>(std::sin(i * wide_step))) ++differ_from_wide;
    }
    // The check above tells the two steps apart: a table built with the
    // double-precision step would fail it.
    EXPECT_GT(differ_from_wide, 0u);
    free_cycle(table);
}

// 48000 / 362 is about 132.6, so the expected 132 rules out rounding to nearest, while 96000 / 300
// divides exactly.
INSTANTIATE_TEST_SUITE_P(Rates, TableTest,
                         ::testing::Values(TableCase{48000, 262, 183}, TableCase{48000, 362, 132},
                                           TableCase{44100, 262, 168}, TableCase{48000, 326, 147},
                                           TableCase{96000, 300, 320}));

// 200 / 262 truncates to zero samples, yet the result is a non-null table that still goes to
// free_cycle.
TEST(TableTest, RateBelowTheToneGivesAnEmptyTable) {
    ToneTable *table = build_cycle(200, 262);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->samincy, 0u);
    free_cycle(table);
}

// The tone is 262 plus the value, fraction dropped: 37.9 gives 299.9, hence 299, where rounding
// would give 300.
TEST(ToneForValue, TruncatesTowardZero) {
    const struct {
        double value;
        int32_t tone;
    } cases[] = {{0.0, 262}, {100.0, 362}, {37.9, 299}, {64.0, 326}, {99.999, 361}, {0.5, 262}};
    for (const auto &c : cases)
        EXPECT_EQ(tone_for_value(c.value), c.tone) << "value " << c.value;
}

} // namespace
