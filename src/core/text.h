// Small text helpers for outside input: strict UTF-8 checking, trimming and line splitting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// Lines split at LF, CR LF or CR (no empty last line for a final line end).
std::vector<std::string> split_lines(std::string_view text);

// The value of a text of one to `max_digits` ASCII decimal digits and nothing else (no sign, no blanks;
// leading zeros count as digits); nothing for any other text. `max_digits` is at most 19, so the value
// always fits and the text is read in bounded time whatever its length.
std::optional<std::uint64_t> decimal(std::string_view text, std::size_t max_digits = 19);

}  // namespace merovane::text
