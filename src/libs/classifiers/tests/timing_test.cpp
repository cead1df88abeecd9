#include "classifiers/timing.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

using utility::timing;

TEST(timing, elapsed_milliseconds_rule)
{
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    struct row {
        std::int64_t start;
        std::int64_t now;
        std::int64_t ms;
    };
    const row rows[] = {
        {1000, 1000, 0},           {1000, 1999, 0},          {0, 1999, 1},    {0, 3600000999, 3600000},
        {0, 3600001000, 3600000},  {0, 7200000000, 3600000}, {5000, 1000, 0}, // a reading before the start
        {min, 0, 3600000},                                                    // minus infinity
        {max - 1, max, 3600000},                                              // not-a-time
        {0, max, 3600000},                                                    // plus infinity
        {-1000000, 1000000, 2000},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(timing::elapsed_ms(r.start, r.now), r.ms) << r.start << " -> " << r.now;
    }
}

TEST(timing, a_fresh_stopwatch_reads_small_and_never_goes_back)
{
    const timing t;
    const auto first = t.milliseconds();
    const auto second = t.milliseconds();
    EXPECT_GE(first, 0);
    EXPECT_LE(first, second);
    EXPECT_LT(second, 60000);
}

} // namespace
