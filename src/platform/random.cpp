/*
 * Fetches bytes from the platform's generator and shapes them into bounded integers and UUID text.
 * Both derived forms draw through secure_random_bytes, so a generator failure reaches their
 * callers as the same std::runtime_error. Nothing is kept here between calls.
 */
#include "platform/random.h"

#if defined(_WIN32)
// windows.h first: bcrypt.h uses its types.
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/rand.h>
#endif

#include <stdexcept>

namespace merovane::platform {

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (count == 0) return bytes;
#if defined(_WIN32)
    // The system's preferred generator; no key material of our own to seed or keep.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(count),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        throw std::runtime_error("secure random generator failed");
    }
#else
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("secure random generator failed");
    }
#endif
    return bytes;
}

std::uint32_t secure_random_below(std::uint32_t bound) {
    if (bound == 0) throw std::invalid_argument("bound must be positive");
    // Rejection sampling: draws above the largest multiple of `bound` would favour small values.
    const std::uint64_t range = std::uint64_t{1} << 32;
    // For a bound of 10, 4294967296 % 10 is 6, so limit is 4294967290 and the six draws from there
    // up are repeated. A power of two leaves no remainder and rejects nothing. The arithmetic
    // needs 64 bits because 2^32 itself does not fit in 32.
    const std::uint64_t limit = range - (range % bound);
    for (;;) {
        auto bytes = secure_random_bytes(4);
        std::uint64_t value = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                              (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
        if (value < limit) return static_cast<std::uint32_t>(value % bound);
    }
}

std::string random_uuid4_hex() {
    auto bytes = secure_random_bytes(16);
    // The high four bits become version 4 and the low four stay random: 0xab turns into 0x4b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    // The top two bits become binary 10, the variant mark: 0xff turns into 0xbf.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (auto b : bytes) {
        text.push_back(DIGITS[b >> 4]);
        text.push_back(DIGITS[b & 0x0f]);
    }
    return text;
}

}  // namespace merovane::platform
