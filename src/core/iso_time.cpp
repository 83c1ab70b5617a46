/*
 * Turns ISO 8601 text into microseconds since 1970 and such instants back into calendar fields.
 * parse_utc_micros moves one Reader over the text, tests the date, and lets read_clock read both
 * the time of day and the offset. days_from_civil then gives wall-clock seconds, from which the
 * written offset, or the system's local one, is subtracted. utc_parts is the inverse calendar step
 * and also the range test for years 1 to 9999, both for the final result and before mktime is
 * asked.
 */
#include "core/iso_time.h"

#include <ctime>

namespace merovane::iso_time {

namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;

// Century years are leap only when 400 divides them: 2000 is, 1900 is not.
bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month indexes the table directly, so it must already be 1 to 12; parse_utc_micros tests that
// earlier in the same condition.
int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// A cursor over the text with helpers for fixed-width digit fields.
struct Reader {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at == text.size(); }
    bool peek(char c) const { return at < text.size() && text[at] == c; }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++at;
        return true;
    }
    bool digit_at(std::size_t k) const { return k < text.size() && text[k] >= '0' && text[k] <= '9'; }
    // The cursor moves only after all `count` digits are found, so a failed read leaves it where
    // it was.
    std::optional<int> digits(std::size_t count) {
        int value = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (!digit_at(at + k)) return std::nullopt;
            value = value * 10 + (text[at + k] - '0');
        }
        at += count;
        return value;
    }
};

struct Clock {
    int hour = 0, minute = 0, second = 0, micros = 0;
};

// HH[:MM[:SS]] or HH[MM[SS]], then an optional fraction; `allow_fraction` is false for nothing here but keeps
// the offset reader honest about what it accepts.
std::optional<Clock> read_clock(Reader& in) {
    Clock clock;
    auto hour = in.digits(2);
    if (!hour) return std::nullopt;
    clock.hour = *hour;
    // The character after the hour fixes the style for the whole clock. In "12:3045" the minute is
    // read, no second colon follows, and the leftover "45" makes parse_utc_micros refuse the text.
    bool extended = in.peek(':');
    auto next_field = [&]() -> std::optional<int> {
        if (extended) {
            if (!in.eat(':')) return std::nullopt;
            return in.digits(2);
        }
        if (!in.digit_at(in.at)) return std::nullopt;
        return in.digits(2);
    };
    bool has_minute = extended ? in.peek(':') : in.digit_at(in.at);
    if (has_minute) {
        auto minute = next_field();
        if (!minute) return std::nullopt;
        clock.minute = *minute;
        bool has_second = extended ? in.peek(':') : in.digit_at(in.at);
        if (has_second) {
            auto second = next_field();
            if (!second) return std::nullopt;
            clock.second = *second;
            // A fraction is looked for only after seconds; "12:30.5" leaves ".5" unread and is
            // refused by the caller.
            if (in.peek('.') || in.peek(',')) {
                ++in.at;
                std::size_t start = in.at;
                int micros = 0;
                int taken = 0;
                while (in.digit_at(in.at)) {
                    // Further digits are passed over without being added, so ".1234567" gives
                    // 123456 and `micros` cannot overflow.
                    if (taken < 6) {
                        micros = micros * 10 + (in.text[in.at] - '0');
                        ++taken;
                    }
                    ++in.at;
                }
                if (in.at == start) return std::nullopt;
                // Short fractions are scaled up to six digits: ".5" becomes 500000.
                while (taken < 6) {
                    micros *= 10;
                    ++taken;
                }
                clock.micros = micros;
            }
        }
    }
    // The limits hold for offsets too, so "+24:00" is refused, as is a leap second written as 60.
    if (clock.hour > 23 || clock.minute > 59 || clock.second > 59) return std::nullopt;
    return clock;
}

// Offset of local time from UTC, in seconds, for a local wall-clock time (the earlier reading when the wall
// time occurs twice).
std::optional<std::int64_t> local_offset_seconds(std::int64_t wall_seconds) {
    // The wall time is split as if it were UTC only to get its calendar fields, which mktime then
    // reads as local time.
    auto parts = utc_parts(wall_seconds * MICROS_PER_SECOND);
    if (!parts) return std::nullopt;
    std::tm local{};
    local.tm_year = parts->year - 1900;
    local.tm_mon = parts->month - 1;
    local.tm_mday = parts->day;
    local.tm_hour = parts->hour;
    local.tm_min = parts->minute;
    local.tm_sec = parts->second;
    // A negative value asks mktime to work out itself whether daylight saving time applies.
    local.tm_isdst = -1;
    std::time_t instant = std::mktime(&local);
    // -1 is also the valid answer for one second of 1969; only outside 1969/1970 does it mean failure.
    if (instant == static_cast<std::time_t>(-1) && parts->year != 1969 && parts->year != 1970)
        return std::nullopt;
    // Nine in the morning in a zone nine hours ahead is midnight UTC, so the difference is 32400.
    return wall_seconds - static_cast<std::int64_t>(instant);
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080,
    // and 584388 + 135080 - 719468 is 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<UtcParts> utc_parts(std::int64_t micros) {
    // Both divisions round down, not towards zero, so the remainders stay non-negative. For -1 the
    // second is -1, the microsecond 999999 and the day -1, giving 1969-12-31T23:59:59.999999.
    std::int64_t seconds =
        micros >= 0 ? micros / MICROS_PER_SECOND : -((-micros + MICROS_PER_SECOND - 1) / MICROS_PER_SECOND);
    int microsecond = static_cast<int>(micros - seconds * MICROS_PER_SECOND);
    std::int64_t days =
        seconds >= 0 ? seconds / SECONDS_PER_DAY : -((-seconds + SECONDS_PER_DAY - 1) / SECONDS_PER_DAY);
    std::int64_t rest = seconds - days * SECONDS_PER_DAY;
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    // The leap days passed so far are taken out before dividing by 365, so the last day of a leap
    // year does not spill into the next.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the previous March-based year.
    if (month <= 2) ++year;
    if (year < 1 || year > 9999) return std::nullopt;
    return UtcParts{static_cast<int>(year),
                    month,
                    day,
                    static_cast<int>(rest / 3600),
                    static_cast<int>((rest / 60) % 60),
                    static_cast<int>(rest % 60),
                    microsecond};
}

std::optional<std::int64_t> parse_utc_micros(std::string_view text) {
    Reader in{text};
    auto year = in.digits(4);
    if (!year) return std::nullopt;
    // A dash after the year requires one after the month; "2024-0131" and "202401-31" both fail.
    bool extended = in.eat('-');
    auto month = in.digits(2);
    if (!month || (extended && !in.eat('-'))) return std::nullopt;
    auto day = in.digits(2);
    if (!day) return std::nullopt;
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
        return std::nullopt;
    }
    Clock clock;
    // Empty means that no offset was written; "+00:00" stores 0 and so is not taken for local
    // time.
    std::optional<std::int64_t> offset_seconds;
    std::int64_t offset_micros = 0;
    if (!in.done()) {
        if (!(in.eat('T') || in.eat('t') || in.eat(' '))) return std::nullopt;
        auto read = read_clock(in);
        if (!read) return std::nullopt;
        clock = *read;
        if (in.peek('+') || in.peek('-')) {
            int sign = in.text[in.at] == '-' ? -1 : 1;
            ++in.at;
            auto offset = read_clock(in);
            if (!offset) return std::nullopt;
            offset_seconds = sign * (offset->hour * 3600LL + offset->minute * 60LL + offset->second);
            offset_micros = sign * static_cast<std::int64_t>(offset->micros);
        }
        if (!in.done()) return std::nullopt;
    }
    std::int64_t wall =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * SECONDS_PER_DAY +
        clock.hour * 3600LL + clock.minute * 60LL + clock.second;
    if (!offset_seconds) {
        offset_seconds = local_offset_seconds(wall);
        if (!offset_seconds) return std::nullopt;
    }
    std::int64_t micros = (wall - *offset_seconds) * MICROS_PER_SECOND + clock.micros - offset_micros;
    // The offset can push a valid date out of range: 0001-01-01T00:00+01:00 falls in year 0 and is
    // refused.
    if (!utc_parts(micros)) return std::nullopt;
    return micros;
}

}  // namespace merovane::iso_time
