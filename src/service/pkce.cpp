/*
 * Produces the three linked texts of one sign-in. new_pkce_values encodes two separate random
 * draws with base64url, one as the verifier and one as the state, while code_challenge_for hashes
 * the verifier's finished text and encodes the digest the same way. The challenge matches only
 * that verifier, so the values must stay together as one set.
 */
#include "service/pkce.h"

#include <vector>

#include "core/checksum.h"
#include "platform/random.h"

namespace merovane {

std::string base64url(std::span<const std::uint8_t> bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    // Exact unpadded length, 4n/3 rounded up: 32 bytes give 130 / 3 = 43 characters.
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text.push_back(ALPHABET[(group >> shift) & 0x3f]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One byte left gives two characters, two give three; bits that no byte fills stay zero.
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        text.push_back(ALPHABET[(group >> 18) & 0x3f]);
        text.push_back(ALPHABET[(group >> 12) & 0x3f]);
        if (rest == 2) text.push_back(ALPHABET[(group >> 6) & 0x3f]);
    }
    return text;
}

std::string code_challenge_for(std::string_view code_verifier) {
    // The project's one SHA-256 routine gives hexadecimal; S256 wants the raw digest bytes.
    const std::string hex = sha256_hex(code_verifier);
    // Holds only for digits and lowercase a to f: 'c' gives 12.
    auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    std::vector<std::uint8_t> digest;
    digest.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        digest.push_back(static_cast<std::uint8_t>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
    }
    return base64url(digest);
}

PkceValues new_pkce_values() {
    PkceValues values;
    values.code_verifier = base64url(platform::secure_random_bytes(64));
    values.code_challenge = code_challenge_for(values.code_verifier);
    values.client_state = base64url(platform::secure_random_bytes(32));
    return values;
}

}  // namespace merovane
