/*
 * Checks text::decimal, which reads an unsigned number made of ASCII digits alone, up to a digit
 * count the caller sets, and gives nullopt for other text.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace merovane {
namespace {

TEST(Decimal, TakesDigitsOnlyUpToTheGivenCount) {
    const struct {
        const char* text;
        std::size_t max_digits;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 19, 0},
        {"8", 4, 8},
        {"3600", 4, 3600},
        {"0008", 4, 8},
        {"00008", 4, std::nullopt},  // leading zeros are digits too
        {"99999", 4, std::nullopt},
        {"", 19, std::nullopt},
        {"+5", 19, std::nullopt},
        {"-5", 19, std::nullopt},
        {" 5", 19, std::nullopt},
        {"5 ", 19, std::nullopt},
        {"5s", 19, std::nullopt},
        {"1e3", 19, std::nullopt},
        {"\xef\xbc\x95", 19, std::nullopt},  // a full-width digit is no ASCII digit
        {"9999999999999999999", 19, 9999999999999999999ULL},
        {"18446744073709551616", 19, std::nullopt},  // past every uint64: refused, never wrapped
    };
    for (const auto& c : cases) EXPECT_EQ(text::decimal(c.text, c.max_digits), c.value) << c.text;
}

TEST(Decimal, AskingForMoreDigitsThanAlwaysFitIsAProgrammingError) {
    // 19 digits reach at most 9999999999999999999, which fits in 64 bits, while 20 may not. The
    // limit itself is refused, even though "1" would fit.
    EXPECT_THROW(text::decimal("1", 20), std::invalid_argument);
}

}  // namespace
}  // namespace merovane
