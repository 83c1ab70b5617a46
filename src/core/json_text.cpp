/*
 * Writes JSON values as exactly fixed text and reads JSON under strict limits. The writers differ
 * only in the Layout they hand to write_value, which recurses through write_object and write_array
 * and appends to one output string. Reading goes from read_file_strict to parse_strict, where
 * BuildDocument receives the library's parse events and fills the result. Both directions share
 * one convention: an integer beyond 64 bits is a binary value marked BIG_INTEGER_SUBTYPE, holding
 * its decimal digits. The depth limit applied while reading also bounds the recursion of the
 * writers and of `equal` on values that were read.
 */
#include "core/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/fs.h"

namespace merovane::json_text {

namespace {

enum class Escape { unicode_as_is, ascii_only };

constexpr char HEX[] = "0123456789abcdef";

// Writes exactly four lowercase hex digits, so `unit` must fit in 16 bits; append_string splits
// larger code points into two units first.
void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out.push_back(HEX[(unit >> 12) & 0xf]);
    out.push_back(HEX[(unit >> 8) & 0xf]);
    out.push_back(HEX[(unit >> 4) & 0xf]);
    out.push_back(HEX[unit & 0xf]);
}

// Decodes one UTF-8 sequence starting at `i`; the text came from the JSON reader or from our own code, both
// of which hold valid UTF-8, so a malformed byte is a programming error.
std::uint32_t decode_utf8(const std::string& text, std::size_t& i) {
    // The checked `at` makes a sequence cut off by the end of the text throw std::out_of_range
    // instead of reading past it.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text.at(k)); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // The lead byte gives the number of continuation bytes; a byte from 0x80 to 0xbf cannot start
    // a sequence and yields -1.
    int extra = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : -1;
    if (extra < 0) throw std::invalid_argument("invalid UTF-8 in JSON text");
    // The mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 further bytes. E2 82 AC
    // starts with 0x2, becomes 0x82 and ends as 0x20AC.
    std::uint32_t code = lead & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char next = byte(i + static_cast<std::size_t>(k));
        if ((next & 0xc0) != 0x80) throw std::invalid_argument("invalid UTF-8 in JSON text");
        code = (code << 6) | (next & 0x3f);
    }
    // Moved only once the whole sequence has been checked, and past all of it, so the caller's
    // loop goes on at the next character.
    i += static_cast<std::size_t>(extra) + 1;
    return code;
}

void append_string(std::string& out, const std::string& text, Escape mode) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Each `continue` goes to the next round of the enclosing loop, so every case must advance
        // `i` itself. Characters with a short escape are handled here, before the general rule for
        // control characters.
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            append_u_escape(out, c);
            ++i;
        } else if (mode == Escape::ascii_only && c >= 0x7f) {
            std::uint32_t code = decode_utf8(text, i);
            // Code points above 0xffff need a surrogate pair. U+1F600 leaves 0xf600 after the
            // subtraction, which gives d83d and de00.
            if (code >= 0x10000) {
                code -= 0x10000;
                append_u_escape(out, 0xd800 + (code >> 10));
                append_u_escape(out, 0xdc00 + (code & 0x3ff));
            } else {
                append_u_escape(out, code);
            }
        } else {
            // In unicode_as_is mode a multi-byte character passes through here byte by byte; its
            // bytes are all 0x80 or above, so none can match an escape case.
            out.push_back(static_cast<char>(c));
            ++i;
        }
    }
    out.push_back('"');
}

// The shortest text that reads back as the same double, laid out as a repr of a float: fixed notation with at
// least one fractional digit while the decimal exponent is in [-4, 16), exponent notation with a sign and at
// least two exponent digits otherwise.
void append_float(std::string& out, double value) {
    // JSON has no form for NaN or the infinities; these words are written bare, and parse_strict
    // would refuse them.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buffer[64];
    // Without a precision argument to_chars gives the fewest digits that read back to the same
    // double. The longest such text has 24 characters, so the buffer is large enough.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    bool negative = !sci.empty() && sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto e_at = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e_at)) {
        if (ch != '.') digits.push_back(ch);
    }
    int exponent = 0;
    // from_chars accepts a leading "-" but not a "+", so the plus sign is stepped over.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // For 0.25 the digits are "25", the exponent is -1 and this is 0; for 1500.0 they are "15", 3
    // and 4.
    const int decpt = exponent + 1;  // position of the decimal point relative to the digits
    if (negative) out.push_back('-');
    const int count = static_cast<int>(digits.size());
    // In terms of `decpt` the exponent range [-4, 16) is -3 to 16. 0.0001 has -3 and stays fixed,
    // while 0.00001 has -4 and becomes 1e-05.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= count) {
            out += digits;
            out.append(static_cast<std::size_t>(decpt - count), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(decpt));
        }
        return;
    }
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    // The exponent belongs to one digit before the point, hence one less than `decpt`.
    int shown = decpt - 1;
    out.push_back('e');
    out.push_back(shown < 0 ? '-' : '+');
    std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
    if (magnitude.size() < 2) out.push_back('0');
    out += magnitude;
}

// Filled by position in the public writers, so the order of the fields matters.
struct Layout {
    bool sort_keys;
    int indent;  // 0: compact
    Escape escape;
};

// Declared ahead because the object and array writers call it for their members while it calls
// them.
void write_value(std::string& out, const Json& value, const Layout& layout, int depth);

void newline(std::string& out, const Layout& layout, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(layout.indent * depth), ' ');
}

void write_object(std::string& out, const Json& value, const Layout& layout, int depth) {
    // Empty containers stay on one line even with indentation.
    if (value.empty()) {
        out += "{}";
        return;
    }
    // Pointers to the document's own keys are sorted, not the members, so the value stays
    // untouched and no key is copied. They hold as long as `value` is not changed.
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    // Byte order of UTF-8 equals code point order, which is the order the reference sorts by.
    if (layout.sort_keys) {
        std::sort(keys.begin(), keys.end(),
                  [](const std::string* a, const std::string* b) { return *a < *b; });
    }
    out.push_back('{');
    bool first = true;
    for (const std::string* key : keys) {
        if (!first) out.push_back(',');
        first = false;
        if (layout.indent > 0) newline(out, layout, depth + 1);
        append_string(out, *key, layout.escape);
        out += layout.indent > 0 ? ": " : ":";
        write_value(out, value.at(*key), layout, depth + 1);
    }
    // The closing bracket stands at the container's own depth, one level left of its members.
    if (layout.indent > 0) newline(out, layout, depth);
    out.push_back('}');
}

void write_array(std::string& out, const Json& value, const Layout& layout, int depth) {
    if (value.empty()) {
        out += "[]";
        return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (layout.indent > 0) newline(out, layout, depth + 1);
        write_value(out, element, layout, depth + 1);
    }
    if (layout.indent > 0) newline(out, layout, depth);
    out.push_back(']');
}

void write_value(std::string& out, const Json& value, const Layout& layout, int depth) {
    switch (value.type()) {
        // Signed and unsigned integers are read at their own width, so the full range of both is
        // written without passing through a double.
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            append_float(out, value.get<double>());
            break;
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>(), layout.escape);
            break;
        case Json::value_t::array:
            write_array(out, value, layout, depth);
            break;
        case Json::value_t::object:
            write_object(out, value, layout, depth);
            break;
        case Json::value_t::binary:
            // The stored digits are written bare, without quotes, so the output is again a JSON
            // number. Other binary values have no JSON form and fall through to the exception.
            if (is_big_integer(value)) {
                const auto& digits = value.get_binary();
                out.append(digits.begin(), digits.end());
                break;
            }
            [[fallthrough]];
        default:
            throw std::invalid_argument("JSON value of a kind that cannot be written");
    }
}

// The library's own document builder, with two changes: nesting deeper than MAX_DEPTH stops the parse, and an
// integer too large for 64 bits (which the library would turn into a rounded double) is kept as its exact
// decimal text. The parser hands over the number's own text, which JSON's grammar makes canonical already
// (no "+", no leading zeros).
class BuildDocument {
  public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    // The second argument lets the base throw on a syntax error; parse_strict catches that and
    // turns it into a ParseError.
    explicit BuildDocument(Json& result) : base_(result, true) {}

    bool null() { return base_.null(); }
    bool boolean(bool value) { return base_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return base_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return base_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        // The library also reports integers beyond 64 bits here, with `value` already rounded.
        // Text without a point or exponent is such an integer: 18446744073709551616 is kept as its
        // 20 digits, while 1.5 and 1e3 remain floats.
        if (text.find_first_of(".eE") == std::string::npos) {
            Json::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()), BIG_INTEGER_SUBTYPE);
            return base_.binary(digits);
        }
        return base_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return base_.string(value); }
    bool binary(Json::binary_t& value) { return base_.binary(value); }
    bool start_object(std::size_t elements) {
        // Counted before the base opens the container, so one that is too deep is never added.
        enter();
        return base_.start_object(elements);
    }
    bool key(Json::string_t& value) { return base_.key(value); }
    bool end_object() {
        --depth_;
        return base_.end_object();
    }
    bool start_array(std::size_t elements) {
        enter();
        return base_.start_array(elements);
    }
    bool end_array() {
        --depth_;
        return base_.end_array();
    }
    // A template because the library passes different exception types for syntax errors and
    // numbers out of range.
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return base_.parse_error(position, token, error);
    }

  private:
    void enter() {
        // 256 open containers are accepted and the 257th throws. ParseError is not a
        // Json::exception, so it passes the catch in parse_strict unchanged.
        if (++depth_ > MAX_DEPTH) throw ParseError("JSON text nested too deeply");
    }

    Base base_;
    int depth_ = 0;
};

}  // namespace

bool is_big_integer(const Json& value) {
    // The kind is tested first because get_binary throws for other kinds of value.
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

std::string pretty(const Json& value, bool final_newline) {
    std::string out;
    write_value(out, value, Layout{false, 2, Escape::unicode_as_is}, 0);
    if (final_newline) out.push_back('\n');
    return out;
}

std::string pretty_sorted(const Json& value, bool final_newline) {
    std::string out;
    write_value(out, value, Layout{true, 2, Escape::unicode_as_is}, 0);
    if (final_newline) out.push_back('\n');
    return out;
}

// An object holding "b" as 1 and then "a" as an empty array comes out as {"a":[],"b":1}.
std::string canonical_compact(const Json& value) {
    std::string out;
    write_value(out, value, Layout{true, 0, Escape::unicode_as_is}, 0);
    return out;
}

std::string canonical_ascii(const Json& value) {
    std::string out;
    write_value(out, value, Layout{true, 0, Escape::ascii_only}, 0);
    return out;
}

bool equal(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // Keys within an object are unique, so equal sizes and every key of `a` found in `b` mean
        // that the key sets are the same.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !equal(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!equal(a[i], b[i])) return false;
        }
        return true;
    }
    // What remains is left to the library's own comparison, which takes 1 and 1.0 as equal.
    // Integers beyond 64 bits compare there as binary values, by digits and subtype.
    if (a.is_boolean() != b.is_boolean()) return false;
    return a == b;
}

Json parse_strict(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) throw ParseError("JSON text too large");
    // The library would skip a BOM silently, so it has to be refused before parsing.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        throw ParseError("JSON text starts with a BOM");
    Json result;
    try {
        // The parser itself rejects ill-formed UTF-8 inside strings and any byte above 0x7F outside them. Its
        // own parsing is iterative; the depth limit protects everything that walks the value afterwards.
        BuildDocument builder(result);
        // The last two flags demand that nothing but whitespace follows the value and that
        // comments are errors.
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true,
                        false);
    } catch (const Json::exception& error) {
        throw ParseError(error.what());
    }
    return result;
}

Json read_file_strict(const std::filesystem::path& path, std::size_t max_bytes) {
    auto file = platform::File::open_read_regular(path);
    // Sized by the file, not the limit: a small file costs a small buffer. One byte more than the file (or
    // the limit) shows whether it holds more than the limit allows.
    std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), max_bytes)) + 1, '\0');
    std::size_t got = file.read(text.data(), text.size());
    // Cut to what was really read, so parse_strict measures the file's bytes and not the buffer.
    // With a limit of 10, a file of 5000 bytes yields 11 and is refused as too large.
    text.resize(got);
    return parse_strict(text, max_bytes);
}

}  // namespace merovane::json_text
