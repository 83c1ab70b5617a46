/*
 * Keeps a short queue of timed byte counts, takes the speed from its two ends and the time left
 * from that speed. Reports must be added in time order, because the front is taken as the oldest
 * and the back as the newest.
 */
#include "desktop/transfer_rate.h"

#include <cmath>
#include <cstdio>

namespace merovane {

void TransferRate::reset() {
    samples_.clear();
}

void TransferRate::add(std::uint64_t bytes, Clock::time_point at) {
    // Keeps counts from falling within the queue, so the unsigned subtraction in
    // bytes_per_second() cannot wrap.
    if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
    samples_.emplace_back(at, bytes);
    // Keep one report older than the window, so the speed always spans the whole window once it can.
    while (samples_.size() > 2 && at - samples_[1].first >= WINDOW) samples_.pop_front();
}

std::optional<double> TransferRate::bytes_per_second() const {
    if (samples_.size() < 2) return std::nullopt;
    const double span = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    // Also rules out dividing by zero when reports share one time.
    if (span < 1.0) return std::nullopt;
    return static_cast<double>(samples_.back().second - samples_.front().second) / span;
}

std::optional<double> TransferRate::seconds_left(std::uint64_t total) const {
    const auto speed = bytes_per_second();
    if (!speed || *speed <= 0.0 || samples_.empty()) return std::nullopt;
    const std::uint64_t done = samples_.back().second;
    // Compared before subtracting, since a count past the total would wrap around.
    return done >= total ? 0.0 : static_cast<double>(total - done) / *speed;
}

std::string time_left_text(double seconds) {
    // Rounded up before the units are split, so 59.2 becomes 60 and shows as one minute, not as 60
    // seconds.
    const auto whole = static_cast<long long>(std::ceil(std::max(0.0, seconds)));
    char buffer[64];
    if (whole >= 3600) {
        std::snprintf(buffer, sizeof buffer, "残り約 %lld時間%02lld分", whole / 3600, (whole % 3600) / 60);
    } else if (whole >= 60) {
        std::snprintf(buffer, sizeof buffer, "残り約 %lld分%02lld秒", whole / 60, whole % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "残り約 %lld秒", whole);
    }
    return buffer;
}

}  // namespace merovane
