// ISO 8601 date-time reading for recording start times, and UTC calendar arithmetic. Accepted forms: a date
// (YYYY-MM-DD or YYYYMMDD, alone meaning midnight), then "T", "t" or a space and a time (HH, HH:MM, HH:MM:SS
// or the basic HHMM, HHMMSS), an optional fraction after "." or "," (digits beyond microseconds are
// truncated), and an optional offset (+HH, +HH:MM, +HHMM, +HH:MM:SS[.ffffff], "Z"). A value without an offset
// is local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace merovane::iso_time {

// Microseconds since 1970-01-01T00:00:00Z, or nothing when the text does not parse or leaves years 1..9999.
std::optional<std::int64_t> parse_utc_micros(std::string_view text);

struct UtcParts {
    int year, month, day, hour, minute, second, microsecond;
};

// Calendar fields of a UTC instant; years outside 1..9999 give nothing.
std::optional<UtcParts> utc_parts(std::int64_t micros_since_epoch);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace merovane::iso_time
