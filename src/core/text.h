// Small text helpers for outside input: strict UTF-8 checking, trimming and line splitting.
#pragma once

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

}  // namespace merovane::text
