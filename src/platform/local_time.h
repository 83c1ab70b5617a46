// Converting an instant to the PC's local calendar time through the C library, so the zone follows the TZ
// variable (and the system setting) exactly as every other program on the machine sees it. Header-only: the
// two systems differ in one call. The zone is re-read at every call, so a changed TZ takes effect at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace merovane::platform {

// Local calendar fields of `seconds` since 1970-01-01T00:00:00Z, or nothing when the C library cannot
// represent that instant.
inline std::optional<std::tm> local_time(std::int64_t seconds) {
    const std::time_t instant = static_cast<std::time_t>(seconds);
    if (static_cast<std::int64_t>(instant) != seconds) return std::nullopt;
    std::tm fields{};
#if defined(_WIN32)
    _tzset();
    if (::localtime_s(&fields, &instant) != 0) return std::nullopt;
#else
    ::tzset();
    if (::localtime_r(&instant, &fields) == nullptr) return std::nullopt;
#endif
    return fields;
}

}  // namespace merovane::platform
