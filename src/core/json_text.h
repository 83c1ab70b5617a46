// Exact JSON bytes. Files and digests are compared byte for byte with those written by other programs, so the
// three writers fix every detail of the text: member order, separators, escapes and the form of numbers
// (floats as the shortest text that reads back to the same value, with an exponent below 1e-4 and from 1e16
// on, e.g. "1.0", "0.25", "1e+16", "1e-05"), integers in decimal however large. The reader is strict: size
// tested before parsing, UTF-8 checked, no BOM, nesting depth bounded so that no later copy, comparison or
// writer (all recursive) can exhaust a thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Deepest nesting of arrays and objects the reader accepts: a value of depth 1 is a bare array or object.
// Nothing this program reads comes near it; a few hundred levels of recursion fit easily in a worker stack.
inline constexpr int MAX_DEPTH = 256;

// An integer too large for 64 bits as the reader keeps it: its exact decimal text (with a leading "-" when
// negative) in a binary value of this subtype, so that copying a document keeps it exactly and the writers
// write it back digit for digit. It is neither a number_integer nor a float, so every check that wants an
// integer of this program's range refuses it.
inline constexpr std::uint8_t BIG_INTEGER_SUBTYPE = 0x49;

// True when `value` is such an integer beyond 64 bits.
bool is_big_integer(const Json& value);

// Raised by the readers; callers translate it into their own user-facing message.
class ParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses a whole text. Fails when it is longer than `max_bytes`, is not valid UTF-8, starts with a BOM, nests
// arrays and objects deeper than MAX_DEPTH, or is not exactly one JSON value.
Json parse_strict(std::string_view text, std::size_t max_bytes);

// Reads and parses a file, reading at most max_bytes + 1 bytes so an oversized file is refused without being
// loaded. Anything but a regular file (a FIFO, a device) is refused without blocking. File-system errors pass
// through as std::filesystem::filesystem_error.
Json read_file_strict(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace json_text
}  // namespace merovane
