// How long the window waits before it reads again, by itself, a device whose last reading failed: FIRST after
// one failure, doubling with each failure after it up to LONGEST, so a device that fails every time is not
// read over and over. A new connection of the device (another transport) or a successful reading starts from
// nothing again, and so does the person's re-check. No Qt, no clock of its own: callers pass the time.
#pragma once

#include <chrono>
#include <string>

namespace merovane {

class RetryDelay {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds FIRST{2};
    static constexpr std::chrono::seconds LONGEST{60};

    // A reading of `connection` failed at `now`; returns the wait before the next one. A failure of another
    // connection than the last failed one counts as the first.
    std::chrono::seconds failed(const std::string& connection, Clock::time_point now);
    // Whether a reading of `connection` may start at `now`: nothing failed, another connection, or the wait
    // is over.
    bool allows(const std::string& connection, Clock::time_point now) const;
    // Forgets the failures.
    void reset();
    int failures() const { return failures_; }

  private:
    std::string connection_;
    int failures_ = 0;
    Clock::time_point next_{};
};

}  // namespace merovane
