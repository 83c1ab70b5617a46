// The E2's description files: the exposure-time CSV readers fail only with ImportFailure, and a metainfo.json
// read strictly is copied into the PC metadata and written out whole.
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "core/json_text.h"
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
    merovane::Json source;
    try {
        source = merovane::json_text::parse_strict(csv, 1 << 20);
    } catch (const merovane::json_text::ParseError&) {
        return 0;
    }
    const std::string name =
        source.is_object() && source.contains("sessionId") && source["sessionId"].is_string()
            ? source["sessionId"].get<std::string>()
            : "20240501_093015";
    try {
        const auto described = merovane::e2::identity(
            source, "frame_ts,exposure_start_utc_ns\n1,1714555815250999999\n", "local", name);
        merovane::e2::metadata_bytes(described.metadata);
    } catch (const merovane::ImportFailure&) {
    }
    return 0;
}
