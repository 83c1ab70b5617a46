// The values that bind one browser sign-in to this program: a PKCE code verifier with its S256 challenge
// (RFC 7636) and a client state, all drawn fresh from the system's CSPRNG for every sign-in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace merovane {

// Unpadded Base64URL (RFC 4648 §5 alphabet, no "=").
std::string base64url(std::span<const std::uint8_t> bytes);

// SHA-256 of the verifier's ASCII bytes in unpadded Base64URL: 43 characters.
std::string code_challenge_for(std::string_view code_verifier);

struct PkceValues {
    std::string code_verifier;   // 64 random bytes: 86 characters
    std::string code_challenge;  // 43 characters
    std::string client_state;    // 32 random bytes: 43 characters
};

PkceValues new_pkce_values();

}  // namespace merovane
