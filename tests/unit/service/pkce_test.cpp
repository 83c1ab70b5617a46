/*
 * Checks the values behind a PKCE sign-in: the unpadded base64url text form, the challenge derived
 * from a verifier, and the fresh random set. The encoding is tested first on fixed bytes, since
 * the lengths and alphabet expected of the fresh values rest on it.
 */
#include "service/pkce.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace merovane {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64Url, UnpaddedUrlAlphabet) {
    struct Case {
        std::vector<std::uint8_t> input;
        std::string expected;
    } cases[] = {
        {bytes_of(""), ""},        {bytes_of("f"), "Zg"},        {bytes_of("fo"), "Zm8"},
        {bytes_of("foo"), "Zm9v"}, {bytes_of("foob"), "Zm9vYg"}, {bytes_of("fooba"), "Zm9vYmE"},
        {{0xfb, 0xff}, "-_8"},     {{0xfb, 0xef, 0xbe}, "----"}, {{0xff, 0xff, 0xff}, "____"},
    };
    // For example, 0xfb 0xff splits into the six-bit values 62, 63 and 60, which give "-_8";
    // standard base64 would write "+/8=".
    for (const auto& c : cases) EXPECT_EQ(base64url(c.input), c.expected);
}

TEST(Pkce, ChallengeMatchesTheRfc7636Example) {
    EXPECT_EQ(code_challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshValuesOfTheRightShapeForEverySignIn) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        PkceValues values = new_pkce_values();
        // Without padding, 64 bytes take 86 characters and 32 bytes, the size of a SHA-256 digest,
        // take 43.
        EXPECT_EQ(values.code_verifier.size(), 86u);
        EXPECT_EQ(values.code_challenge.size(), 43u);
        EXPECT_EQ(values.client_state.size(), 43u);
        EXPECT_EQ(values.code_challenge, code_challenge_for(values.code_verifier));
        for (const auto* text : {&values.code_verifier, &values.client_state}) {
            EXPECT_EQ(text->find_first_not_of(alphabet), std::string::npos) << *text;
            // Verifiers and states share one set, so a state equal to any verifier fails too.
            EXPECT_TRUE(seen.insert(*text).second) << "drawn twice: " << *text;
        }
    }
}

}  // namespace
}  // namespace merovane
