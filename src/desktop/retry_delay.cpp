/*
 * Spaces out retries: each further failure on the same connection doubles the wait up to a limit,
 * and a failure on another connection starts the count afresh.
 */
#include "desktop/retry_delay.h"

#include <algorithm>

namespace merovane {

std::chrono::seconds RetryDelay::failed(const std::string& connection, Clock::time_point now) {
    if (connection != connection_) {
        connection_ = connection;
        failures_ = 0;
    }
    ++failures_;
    std::chrono::seconds wait = FIRST;
    // The third failure in a row waits four times FIRST, unless LONGEST is less.
    for (int i = 1; i < failures_ && wait < LONGEST; ++i) wait *= 2;
    wait = std::min(wait, LONGEST);
    next_ = now + wait;
    return wait;
}

bool RetryDelay::allows(const std::string& connection, Clock::time_point now) const {
    return failures_ == 0 || connection != connection_ || now >= next_;
}

void RetryDelay::reset() {
    connection_.clear();
    failures_ = 0;
    next_ = {};
}

}  // namespace merovane
