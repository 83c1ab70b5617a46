// Hand-written matching of the fixed name and value forms that arrive from devices, Drive and the network
// (recording names, digests, ids, header values). Each step consumes a bounded, known number of characters,
// so the cost is linear in the text and independent of how long or hostile it is; nothing recurses.
#pragma once

#include <cstddef>
#include <string_view>

namespace merovane::chars {

constexpr bool digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool lower_hex(char c) {
    return digit(c) || (c >= 'a' && c <= 'f');
}
constexpr bool lower_alnum(char c) {
    return digit(c) || (c >= 'a' && c <= 'z');
}
constexpr bool alnum(char c) {
    return lower_alnum(c) || (c >= 'A' && c <= 'Z');
}
// Letters, digits, "_" and "-": the characters of ids that travel in names and URLs.
constexpr bool id_char(char c) {
    return alnum(c) || c == '_' || c == '-';
}

// True when the text is from `min` to `max` characters long and every one satisfies `is`.
template <typename Predicate>
constexpr bool span_of(std::string_view text, std::size_t min, std::size_t max, Predicate is) {
    if (text.size() < min || text.size() > max) return false;
    for (char c : text) {
        if (!is(c)) return false;
    }
    return true;
}

// Removes `literal` from the front of `text`; false (and `text` unchanged) when it is not there.
constexpr bool take(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// Removes exactly `count` characters satisfying `is` from the front of `text` and stores them in `taken`.
template <typename Predicate>
constexpr bool take(std::string_view& text, std::size_t count, Predicate is,
                    std::string_view* taken = nullptr) {
    if (text.size() < count || !span_of(text.substr(0, count), count, count, is)) return false;
    if (taken != nullptr) *taken = text.substr(0, count);
    text.remove_prefix(count);
    return true;
}

// "YYYYMMDD" + separator + "hhmmss": the date and time of recording names, as digits only.
constexpr bool take_stamp(std::string_view& text, char separator) {
    std::string_view rest = text;
    if (!take(rest, 8, digit) || rest.empty() || rest.front() != separator) return false;
    rest.remove_prefix(1);
    if (!take(rest, 6, digit)) return false;
    text = rest;
    return true;
}

}  // namespace merovane::chars
