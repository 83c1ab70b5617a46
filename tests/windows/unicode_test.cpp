/*
 * Checks the conversions between UTF-8, UTF-16 and paths, then the environment functions that hand
 * out UTF-8. Expected values are spelled as bytes and code units, so the result does not depend on
 * the source file's encoding or the system's code page.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "platform/env.h"
#include "platform/process.h"

namespace merovane::platform {
namespace {

TEST(Unicode, Utf8AndUtf16RoundTrip) {
    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    const Case cases[] = {
        {"", L""},
        {"plain ascii", L"plain ascii"},
        {"\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E", L"\u5C71\u7530 \u592A\u90CE"},  // 山田 太郎
        {"\xF0\xA0\xAE\xB7", L"\xD842\xDFB7"},  // 𠮷, outside the BMP: a surrogate pair
        {"caf\xC3\xA9", L"caf\u00E9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
        // Going through a path must lose nothing either, and its native form must be the same
        // UTF-16 text.
        EXPECT_EQ(path_to_utf8(utf8_to_path(c.utf8)), c.utf8);
        EXPECT_EQ(utf8_to_path(c.utf8).native(), c.utf16);
    }
}

TEST(Unicode, MalformedUtf8IsRefusedNotGuessed) {
    // 0xFF is never valid, 0xC3 lacks its second byte, and the last is U+D800, a lone surrogate
    // that UTF-8 forbids.
    for (const std::string bad : {"\xFF", "ab\xC3", "\xED\xA0\x80" /* encoded surrogate */}) {
        EXPECT_THROW(utf8_to_utf16(bad), std::invalid_argument);
    }
}

TEST(Unicode, PathToUtf8IsNotTheAnsiCodePage) {
    // path::string() converts through the ANSI code page, which cannot hold every Japanese name.
    const std::filesystem::path path(L"C:\\Users\\\u5C71\u7530\\AppData\\Local");
    EXPECT_EQ(path_to_utf8(path), "C:\\Users\\\xE5\xB1\xB1\xE7\x94\xB0\\AppData\\Local");
}

TEST(Unicode, EnvironmentIsReadWide) {
    // Set here in the process environment and below through the C runtime, which keeps its own
    // copy, so the checks hold whichever of them is read.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"MEROVANE_TEST_NAME", L"\u9332\u753B \u30D5\u30A9\u30EB\u30C0"));
    ::_wputenv(L"MEROVANE_TEST_NAME=\u9332\u753B \u30D5\u30A9\u30EB\u30C0");
    EXPECT_EQ(get_env("MEROVANE_TEST_NAME"),
              "\xE9\x8C\xB2\xE7\x94\xBB \xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80");  // 録画 フォルダ
    EXPECT_EQ(current_environment().at("MEROVANE_TEST_NAME"),
              "\xE9\x8C\xB2\xE7\x94\xBB \xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80");
}

}  // namespace
}  // namespace merovane::platform
