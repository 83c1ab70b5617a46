// Speed and time left of a running copy or upload, for people: worked out from the bytes reported over the
// last few seconds, so a stall shows as a falling speed rather than an old average. No Qt, no clock of its
// own: callers pass the time of each report.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace merovane {

class TransferRate {
  public:
    using Clock = std::chrono::steady_clock;

    // Forgets every report: the next transfer starts afresh.
    void reset();
    // `bytes` done so far at `at`; a count lower than the last one starts afresh (a new file or a retry).
    void add(std::uint64_t bytes, Clock::time_point at);
    // Bytes per second over the reports of the last WINDOW; nothing before one second of reports.
    std::optional<double> bytes_per_second() const;
    // Seconds until `total` at the current speed; nothing without a speed above zero.
    std::optional<double> seconds_left(std::uint64_t total) const;

    static constexpr std::chrono::seconds WINDOW{8};

  private:
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// "残り約 45秒", "残り約 3分20秒", "残り約 1時間05分"; whole seconds rounded up.
std::string time_left_text(double seconds);

}  // namespace merovane
