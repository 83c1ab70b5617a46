// The E2's exposure-time CSV: the start time and duration readers fail only with ImportFailure.
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "e2/e2_recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view csv(reinterpret_cast<const char*>(data), size);
    try {
        merovane::e2::created_at(csv);
    } catch (const merovane::ImportFailure&) {
    }
    try {
        merovane::e2::duration_ms(csv);
    } catch (const merovane::ImportFailure&) {
    }
    return 0;
}
