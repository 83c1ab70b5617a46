#include "desktop/retry_delay.h"

#include <gtest/gtest.h>

namespace merovane {
namespace {

using std::chrono::seconds;
using Clock = RetryDelay::Clock;

TEST(RetryDelay, EachFailureDoublesTheWaitUpToAMinute) {
    RetryDelay delay;
    const Clock::time_point start{};
    EXPECT_TRUE(delay.allows("7", start));
    Clock::time_point now = start;
    const seconds expected[] = {seconds(2),  seconds(4),  seconds(8),  seconds(16),
                                seconds(32), seconds(60), seconds(60), seconds(60)};
    for (const seconds wait : expected) {
        EXPECT_EQ(delay.failed("7", now), wait);
        // The same connection waits the whole delay, not a moment less.
        EXPECT_FALSE(delay.allows("7", now));
        EXPECT_FALSE(delay.allows("7", now + wait - std::chrono::milliseconds(1)));
        EXPECT_TRUE(delay.allows("7", now + wait));
        now += wait;
    }
    // Many failures later the wait stays bounded.
    for (int i = 0; i < 100; ++i) delay.failed("7", now);
    EXPECT_EQ(delay.failed("7", now), seconds(60));
}

TEST(RetryDelay, ANewConnectionOrAResetStartsAgain) {
    const Clock::time_point now{};
    RetryDelay delay;
    for (int i = 0; i < 4; ++i) delay.failed("7", now);
    // The device plugged again: another transport is read at once, and its own failure waits the least.
    EXPECT_TRUE(delay.allows("8", now));
    EXPECT_EQ(delay.failed("8", now), seconds(2));
    EXPECT_EQ(delay.failures(), 1);

    for (int i = 0; i < 4; ++i) delay.failed("8", now);
    delay.reset();
    EXPECT_TRUE(delay.allows("8", now));
    EXPECT_EQ(delay.failures(), 0);
    EXPECT_EQ(delay.failed("8", now), seconds(2));
}

}  // namespace
}  // namespace merovane
