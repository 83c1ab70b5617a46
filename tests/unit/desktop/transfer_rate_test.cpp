/*
 * Feeds TransferRate byte counts at chosen times and checks the speed and time left it derives,
 * then checks how time_left_text words a number of seconds. Times are offsets from a
 * default-constructed time point, so nothing sleeps or reads a clock. Reports go in by ascending
 * time, and the results are read after the last one.
 */
#include "desktop/transfer_rate.h"

#include <gtest/gtest.h>

namespace merovane {
namespace {

using namespace std::chrono_literals;

TEST(TransferRate, SpeedAndTimeLeftFollowTheRecentReports) {
    const auto t0 = TransferRate::Clock::time_point{};
    struct Report {
        std::chrono::milliseconds at;
        std::uint64_t bytes;
    };
    struct Case {
        const char* label;
        std::vector<Report> reports;
        // Steady: 200 bytes in 2 s give 100 per second. Restarted: the drop to 100 bytes makes 2.5
        // s the new start, so 200 bytes in 1 s count and the remaining 700 take 3.5 s. Window: the
        // report at 10 s is the base, so 90 bytes in 9 s give 10 per second.
        std::optional<double> speed;  // bytes per second
        // Empty while the speed is unknown or zero, since a stalled transfer has no end to
        // predict. Once all 1000 bytes are in, it is 0.
        std::optional<double> left;   // seconds left of 1000 bytes
    } cases[] = {
        {"nothing yet", {}, std::nullopt, std::nullopt},
        {"one report", {{0ms, 100}}, std::nullopt, std::nullopt},
        {"under a second", {{0ms, 0}, {900ms, 500}}, std::nullopt, std::nullopt},
        {"steady", {{0ms, 0}, {1000ms, 100}, {2000ms, 200}}, 100.0, 8.0},
        {"stalled", {{0ms, 300}, {2000ms, 300}}, 0.0, std::nullopt},
        {"done", {{0ms, 0}, {2000ms, 1000}}, 500.0, 0.0},
        // A lower count is a new file or a retry: the speed starts afresh from it.
        {"restarted", {{0ms, 0}, {2000ms, 800}, {2500ms, 100}, {3500ms, 300}}, 200.0, 3.5},
        // Only the last seconds count: a fast start no longer lifts a slow end.
        {"window", {{0s, 0}, {1s, 1000000}, {10s, 1000000}, {19s, 1000090}}, 90.0 / 9.0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TransferRate rate;
        for (const Report& r : c.reports) rate.add(r.bytes, t0 + r.at);
        EXPECT_EQ(rate.bytes_per_second().has_value(), c.speed.has_value());
        if (c.speed && rate.bytes_per_second()) {
            EXPECT_NEAR(*rate.bytes_per_second(), *c.speed, 1e-9);
        }
        if (std::string(c.label) == "window") continue;  // 1000 bytes is long past
        EXPECT_EQ(rate.seconds_left(1000).has_value(), c.left.has_value());
        if (c.left && rate.seconds_left(1000)) {
            EXPECT_NEAR(*rate.seconds_left(1000), *c.left, 1e-9);
        }
    }
}

TEST(TransferRate, ResetForgetsTheLastTransfer) {
    const auto t0 = TransferRate::Clock::time_point{};
    TransferRate rate;
    rate.add(0, t0);
    rate.add(5000, t0 + 2s);
    ASSERT_TRUE(rate.bytes_per_second());
    rate.reset();
    // Were the reports before the reset still held, this one would yield a speed; alone it has
    // nothing to be compared with.
    rate.add(5000, t0 + 3s);
    EXPECT_FALSE(rate.bytes_per_second());
}

TEST(TimeLeftText, RoundsUpAndNamesTheUnits) {
    // Rounding comes before the choice of unit: 59.5 becomes 60 and so reads as 1 minute 00.
    // Negative input is shown as 0. From an hour up the seconds are dropped: 90061 is 25 h 1 min 1
    // s, and hours do not roll over into days.
    const std::pair<double, const char*> cases[] = {
        {-3.0, "残り約 0秒"},         {0.2, "残り約 1秒"},
        {59.0, "残り約 59秒"},        {59.5, "残り約 1分00秒"},
        {200.0, "残り約 3分20秒"},    {3600.0, "残り約 1時間00分"},
        {3900.0, "残り約 1時間05分"}, {90061.0, "残り約 25時間01分"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(time_left_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace merovane
