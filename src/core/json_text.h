// Exact JSON bytes. Files and digests are compared byte for byte with those written by other programs, so the
// three writers fix every detail of the text: member order, separators, escapes and the form of numbers
// (floats as the shortest text that reads back to the same value, with an exponent below 1e-4 and from 1e16
// on, e.g. "1.0", "0.25", "1e+16", "1e-05"). The reader is strict: size tested before parsing, UTF-8 checked,
// no BOM.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace merovane {

using Json = nlohmann::ordered_json;

namespace json_text {

// Two-space indentation, members in insertion order, ", " never used: one member per line, ": " between key
// and value, non-ASCII characters as themselves. With `final_newline` one LF follows the closing bracket.
std::string pretty(const Json& value, bool final_newline = false);

// As `pretty`, with the members of every object sorted by code point.
std::string pretty_sorted(const Json& value, bool final_newline = false);

// Sorted keys (by code point), separators "," and ":", non-ASCII characters as themselves (UTF-8).
std::string canonical_compact(const Json& value);

// Sorted keys, separators "," and ":", every character outside printable ASCII as a \uXXXX escape.
std::string canonical_ascii(const Json& value);

// Equality of JSON values as data: object members compare regardless of their order (the order-keeping
// container's own == would not), arrays element by element, numbers by value, booleans only with booleans.
bool equal(const Json& a, const Json& b);

// Raised by the readers; callers translate it into their own user-facing message.
class ParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses a whole text. Fails when it is longer than `max_bytes`, is not valid UTF-8, starts with a BOM, or is
// not exactly one JSON value.
Json parse_strict(std::string_view text, std::size_t max_bytes);

// Reads and parses a file, reading at most max_bytes + 1 bytes so an oversized file is refused without being
// loaded. File-system errors pass through as std::filesystem::filesystem_error.
Json read_file_strict(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace json_text
}  // namespace merovane
