// Cryptographically secure random values from the system's CSPRNG (OpenSSL on POSIX, BCryptGenRandom on
// Windows). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace merovane::platform {

// `count` random bytes; throws std::runtime_error if the generator fails (it never returns weak bytes).
std::vector<std::uint8_t> secure_random_bytes(std::size_t count);

// A uniformly drawn integer in [0, bound), without modulo bias. `bound` must be at least 1.
std::uint32_t secure_random_below(std::uint32_t bound);

// 32 lowercase hexadecimal digits of a fresh random version-4 UUID (RFC 4122 variant bits set).
std::string random_uuid4_hex();

}  // namespace merovane::platform
