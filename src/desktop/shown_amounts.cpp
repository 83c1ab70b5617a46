/*
 * Picks a unit or form by magnitude, formats into a fixed local buffer and returns a copy as a
 * string.
 */
#include "desktop/shown_amounts.h"

#include <algorithm>
#include <cstdio>

namespace merovane {

std::string size_text(std::uint64_t bytes) {
    const double value = static_cast<double>(bytes);
    char text[32];
    // Units step by powers of 1024, tested from the largest down: 1572864 bytes misses this test,
    // passes the next and shows as "1.5 MB".
    if (bytes >= 1073741824ULL) {
        std::snprintf(text, sizeof text, "%.2f GB", value / 1073741824.0);
    } else if (bytes >= 1048576ULL) {
        std::snprintf(text, sizeof text, "%.1f MB", value / 1048576.0);
    } else if (bytes >= 1024ULL) {
        std::snprintf(text, sizeof text, "%.1f KB", value / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    }
    return text;
}

std::string length_text(std::int64_t milliseconds) {
    // The clamp comes before the added half second, so negatives give 0; 1499 ms gives 1 second
    // and 1500 ms gives 2.
    const std::int64_t seconds = (std::max<std::int64_t>(milliseconds, 0) + 500) / 1000;
    char text[40];
    if (seconds >= 3600) {
        // Minutes wrap at 60 because the hours carry the rest: 3723 seconds gives "1:02:03".
        std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                      static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(seconds / 60),
                      static_cast<int>(seconds % 60));
    }
    return text;
}

}  // namespace merovane
