// Metadata from a device: validation raises only ImportFailure, and accepted metadata yields a file list of
// safe relative paths and, with any sizes and hashes, a digest or the digest's own refusal.
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "core/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace merovane;
    Json value;
    try {
        value = json_text::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size), 1 << 20);
    } catch (const json_text::ParseError&) {
        return 0;
    }
    // Metadata is copied and written back when a unit id is added to it.
    const Json copy = value;
    json_text::pretty(copy, true);
    try {
        for (const auto& name : recording_files(value)) {
            if (!valid_recording_path(name)) __builtin_trap();
        }
        create_unit_id("local", value.contains("created_at") ? value["created_at"] : Json());
    } catch (const ImportFailure&) {
    }
    try {
        if (value.is_object()) unit_files_sha256("unit_local_20260910T185832079Z_ABCDEFGH", value);
    } catch (const ImportFailure&) {
    }
    return 0;
}
