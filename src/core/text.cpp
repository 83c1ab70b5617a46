/*
 * Stateless helpers that check, trim, split and convert text byte by byte. The view trim returns
 * points into the caller's buffer, while split_lines copies its lines. Malformed input gives false
 * or nullopt, but a digit limit above 19 counts as a caller's mistake and throws.
 */
#include "core/text.h"

#include <cstdint>
#include <stdexcept>

namespace merovane::text {

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        if ((c & 0xe0) == 0xc0) {
            extra = 1, code = c & 0x1f, minimum = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2, code = c & 0x0f, minimum = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3, code = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so that index must exist: a lone 0xC3 at
        // the end has i + 1 == size and fails.
        if (i + static_cast<std::size_t>(extra) >= bytes.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        // The minimum catches overlong forms: 0xC0 0x80 decodes to 0, below 0x80.
        if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\v\f";
    auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(SPACE);
    return text.substr(first, last - first + 1);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.emplace_back(text.substr(start, i - start));
            // Skips the LF of a CR LF pair, which would otherwise add an empty line: "a\r\nb"
            // gives a and b.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::optional<std::uint64_t> decimal(std::string_view text, std::size_t max_digits) {
    // Nineteen nines stay below 2^64 (about 1.8e19), so the sum below can't wrap; twenty digits
    // could.
    if (max_digits > 19) throw std::invalid_argument("decimal: at most 19 digits fit every value");
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace merovane::text
