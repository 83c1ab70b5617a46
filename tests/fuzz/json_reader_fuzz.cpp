// Any bytes: the strict reader either refuses them or yields a value that can be copied, that every writer
// can write, and that reads back equal from the pretty and compact forms.
#include <cstdint>
#include <string_view>

#include "core/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace merovane;
    Json value;
    try {
        value = json_text::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size), 1 << 20);
    } catch (const json_text::ParseError&) {
        return 0;
    }
    // Callers copy what they read (and copying recurses), so the copy is what is written and compared.
    const Json copy = value;
    const std::string pretty = json_text::pretty(copy, true);
    const std::string compact = json_text::canonical_compact(copy);
    json_text::canonical_ascii(copy);
    if (!json_text::equal(json_text::parse_strict(pretty, 1 << 22), value)) __builtin_trap();
    if (!json_text::equal(json_text::parse_strict(compact, 1 << 22), value)) __builtin_trap();
    return 0;
}
