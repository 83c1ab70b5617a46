// Byte totals of files whose sizes come from a device. A device can report any numbers, so totals never wrap:
// a sum past the largest 64-bit value (or a negative size, which no file has) gives that largest value, and
// a free-space check against it fails as it must instead of passing on a small wrapped number.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace merovane {

inline constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

inline std::uint64_t size_total(const std::map<std::string, std::int64_t>& sizes) {
    std::uint64_t total = 0;
    for (const auto& [file, size] : sizes) {
        if (size < 0) return std::numeric_limits<std::uint64_t>::max();
        total = add_saturating(total, static_cast<std::uint64_t>(size));
    }
    return total;
}

}  // namespace merovane
