// Recording start times: any text parses to an instant inside years 1..9999 or to nothing.
#include <cstdint>
#include <string_view>

#include "core/iso_time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto micros = merovane::iso_time::parse_utc_micros(std::string_view(reinterpret_cast<const char*>(data), size));
    if (micros && !merovane::iso_time::utc_parts(*micros)) __builtin_trap();
    return 0;
}
