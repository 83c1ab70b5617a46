/*
 * Feeds JSON text to parse_strict, which takes a byte limit, and checks the resulting values and
 * the writers' output. A table of inputs goes through pretty, canonical_compact and
 * canonical_ascii, each compared with its own exact text. Separate tests cover what the reader
 * must keep apart (integer, float, boolean, oversized integer) and what it must refuse: bad text,
 * too many bytes, too much nesting.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

namespace merovane {
namespace {

// Expected texts are what the reference serialiser (indent=2 / sort_keys with compact separators) produces
// for the same input, byte for byte.
struct WriterCase {
    // Also becomes the suffix of the generated test name, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    const char* input;
    // Members stay in the order the input gave them; the two canonical forms sort them instead.
    const char* pretty;
    const char* compact;
    const char* ascii;
};

// The numbers row marks where the spelling changes: 1e15 is written out as 1000000000000000.0 but
// 1e16 as 1e+16, and 0.0001 stays while 1e-05 keeps its exponent. 18446744073709551615 is the
// largest unsigned 64-bit value; the next row starts one above it.
const WriterCase WRITER_CASES[] = {
    {"nested_insertion_order", R"({"b": 1, "a": [1, 2.5, {"z": null, "y": true}], "c": {}, "d": []})",
     "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5,\n    {\n      \"z\": null,\n      \"y\": true\n    }\n  "
     "],\n"
     "  \"c\": {},\n  \"d\": []\n}",
     R"({"a":[1,2.5,{"y":true,"z":null}],"b":1,"c":{},"d":[]})",
     R"({"a":[1,2.5,{"y":true,"z":null}],"b":1,"c":{},"d":[]})"},
    {"japanese_and_control_characters",
     "{\"日本\": \"こんにちは\", \"ctl\": \"a\\u0001b\\tc\\n\\\"\\\\\\u001f\x7f\", \"emoji\": \"😀\"}",
     "{\n  \"日本\": \"こんにちは\",\n  \"ctl\": \"a\\u0001b\\tc\\n\\\"\\\\\\u001f\x7f\",\n  \"emoji\": "
     "\"😀\"\n}",
     "{\"ctl\":\"a\\u0001b\\tc\\n\\\"\\\\\\u001f\x7f\",\"emoji\":\"😀\",\"日本\":\"こんにちは\"}",
     R"({"ctl":"a\u0001b\tc\n\"\\\u001f\u007f","emoji":"\ud83d\ude00","\u65e5\u672c":"\u3053\u3093\u306b\u3061\u306f"})"},
    {"numbers",
     R"({"big": 18446744073709551615, "neg": -9223372036854775808, "floats": [1.0, 0.25, 1e16, 1e-05, 1e15, 0.0001, -0.0, 1.5e300, 123456789.123, 1e22, 5e-324]})",
     "{\n  \"big\": 18446744073709551615,\n  \"neg\": -9223372036854775808,\n  \"floats\": [\n    1.0,\n    "
     "0.25,\n"
     "    1e+16,\n    1e-05,\n    1000000000000000.0,\n    0.0001,\n    -0.0,\n    1.5e+300,\n    "
     "123456789.123,\n"
     "    1e+22,\n    5e-324\n  ]\n}",
     R"({"big":18446744073709551615,"floats":[1.0,0.25,1e+16,1e-05,1000000000000000.0,0.0001,-0.0,1.5e+300,123456789.123,1e+22,5e-324],"neg":-9223372036854775808})",
     R"({"big":18446744073709551615,"floats":[1.0,0.25,1e+16,1e-05,1000000000000000.0,0.0001,-0.0,1.5e+300,123456789.123,1e+22,5e-324],"neg":-9223372036854775808})"},
    {"integers_beyond_64_bits",
     R"([18446744073709551616, -9223372036854775809, 123456789012345678901234567890, {"k": -1e2}])",
     "[\n  18446744073709551616,\n  -9223372036854775809,\n  123456789012345678901234567890,\n  {\n    "
     "\"k\": "
     "-100.0\n  }\n]",
     R"([18446744073709551616,-9223372036854775809,123456789012345678901234567890,{"k":-100.0}])",
     R"([18446744073709551616,-9223372036854775809,123456789012345678901234567890,{"k":-100.0}])"},
    {"empty_containers", "[]", "[]", "[]", "[]"},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// WriterCase. A failing case then shows its name rather than the raw bytes of the struct.
void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterTest, MatchesReferenceBytes) {
    const auto& c = GetParam();
    Json value = json_text::parse_strict(c.input, 1 << 20);
    EXPECT_EQ(json_text::pretty(value), c.pretty);
    EXPECT_EQ(json_text::pretty(value, true), std::string(c.pretty) + "\n");
    EXPECT_EQ(json_text::canonical_compact(value), c.compact);
    EXPECT_EQ(json_text::canonical_ascii(value), c.ascii);
}

// Sorted members at every level, two-space indentation, non-ASCII as itself (indent=2, sort_keys,
// ensure_ascii off in the reference).
TEST(JsonWriter, PrettySortedSortsEveryLevel) {
    const Json value = json_text::parse_strict(
        R"({"b": {"z": 1, "y": [{"k": "値", "a": 0.5}]}, "a": [], "日本": "こんにちは", "B": {}})", 1 << 20);
    // Upper case sorts before lower case, so "B" comes before "a", and "日本" follows the ASCII
    // keys.
    EXPECT_EQ(json_text::pretty_sorted(value, true),
              "{\n  \"B\": {},\n  \"a\": [],\n  \"b\": {\n    \"y\": [\n      {\n        \"a\": 0.5,\n"
              "        \"k\": \"値\"\n      }\n    ],\n    \"z\": 1\n  },\n  \"日本\": \"こんにちは\"\n}\n");
}

INSTANTIATE_TEST_SUITE_P(Table, WriterTest, ::testing::ValuesIn(WRITER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReader, KeepsIntegerBooleanAndFloatApart) {
    Json value = json_text::parse_strict(R"({"i": 1, "b": true, "f": 1.0})", 100);
    EXPECT_TRUE(value["i"].is_number_integer());
    EXPECT_TRUE(value["b"].is_boolean());
    // 1.0 must not collapse into an integer, or the writers could no longer give back 1.0.
    EXPECT_TRUE(value["f"].is_number_float());
}

TEST(JsonReader, KeepsIntegersBeyond64BitsExactAndApartFromNumbers) {
    // Both exceed the unsigned 64-bit maximum of about 1.8 * 10^19 and differ only in the last
    // digit.
    const Json value =
        json_text::parse_strict(R"({"n": 100000000000000000000, "m": 100000000000000000001})", 100);
    const Json copy =
        value;  // NOLINT(performance-unnecessary-copy-initialization): copying is what is tested
    EXPECT_TRUE(json_text::is_big_integer(copy["n"]));
    // The library does not see such a value as a number, so code that asks is_number() must ask
    // is_big_integer() as well.
    EXPECT_FALSE(copy["n"].is_number());
    EXPECT_FALSE(json_text::equal(copy["n"], copy["m"]));  // as doubles the two would be equal
    EXPECT_TRUE(json_text::equal(copy, value));
    EXPECT_EQ(json_text::canonical_compact(copy), R"({"m":100000000000000000001,"n":100000000000000000000})");
}

TEST(JsonReader, BoundsNestingDepthSoCopiesAndWritersStayShallow) {
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    const Json deepest = json_text::parse_strict(nested(json_text::MAX_DEPTH), 1 << 20);
    const Json copy = deepest;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(json_text::canonical_compact(copy), nested(json_text::MAX_DEPTH));
    EXPECT_THROW(json_text::parse_strict(nested(json_text::MAX_DEPTH + 1), 1 << 20), json_text::ParseError);
    // Objects count like arrays, and depth is what is open at once, not how many containers there are.
    std::string objects;
    // The loop includes MAX_DEPTH itself, so it opens MAX_DEPTH + 1 objects, one more than
    // allowed.
    for (int i = 0; i <= json_text::MAX_DEPTH; ++i) objects += "{\"a\":";
    objects += "1" + std::string(static_cast<std::size_t>(json_text::MAX_DEPTH) + 1, '}');
    EXPECT_THROW(json_text::parse_strict(objects, 1 << 20), json_text::ParseError);
    std::string siblings = "[";
    // 10000 elements of two arrays each inside the outer one make 20001 arrays, but at most three
    // are open at once. The text is 60001 bytes, well below the limit.
    for (int i = 0; i < 10000; ++i) siblings += std::string(i == 0 ? "" : ",") + "[[1]]";
    EXPECT_EQ(json_text::parse_strict(siblings + "]", 1 << 20).size(), 10000u);
    // What once crashed the program: one member nested 100,000 deep.
    EXPECT_THROW(json_text::parse_strict("{\"a\":" + nested(100000) + "}", 1 << 20), json_text::ParseError);
}

TEST(JsonReader, RefusesBadInput) {
    // All are shorter than the 100-byte limit passed below, so the refusal comes from the content.
    const std::string cases[] = {
        "{\"a\": \"\xff\"}",      // ill-formed UTF-8 in a string
        "\xEF\xBB\xBF{}",         // byte order mark
        "{\"a\": 1} {\"b\": 2}",  // two values
        "{\"a\": NaN}",           // not JSON
        "",                       // nothing
    };
    for (const auto& text : cases) {
        EXPECT_THROW(json_text::parse_strict(text, 100), json_text::ParseError) << text;
    }
}

TEST(JsonReader, TestsSizeBeforeParsing) {
    std::string text = "\"" + std::string(98, 'x') + "\"";  // 100 bytes
    EXPECT_NO_THROW(json_text::parse_strict(text, 100));
    // Whitespace after a value is legal JSON, so the 101st byte is refused for size alone.
    EXPECT_THROW(json_text::parse_strict(text + " ", 100), json_text::ParseError);
}

}  // namespace
}  // namespace merovane
