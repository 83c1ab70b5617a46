/*
 * Checks the form and uniqueness of random identifiers and the range of bounded random numbers.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>

namespace merovane::platform {
namespace {

TEST(Random, Uuid4HexHasVersionAndVariantBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = random_uuid4_hex();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Counting from 0, digit 12 holds the version and digit 16 the variant, whose top bits 10
        // allow 8, 9, a or b.
        EXPECT_EQ(id[12], '4');
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Random, BelowStaysInRangeAndCoversIt) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        auto value = secure_random_below(7);
        ASSERT_LT(value, 7u);
        seen.insert(value);
    }
    // All of 0 to 6 must turn up.
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_THROW(secure_random_below(0), std::invalid_argument);
}

}  // namespace
}  // namespace merovane::platform
