// A journal edited by anyone: validation accepts it whole or refuses it with ImportFailure, never anything
// else.
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "service/upload_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace merovane;
    Json value;
    try {
        value = json_text::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size), 65536);
    } catch (const json_text::ParseError&) {
        return 0;
    }
    try {
        // The uploader keeps a copy of the journal and writes it back after every step.
        const Json copy = validate_state(value, SiteProfile{"local", "x", "https://127.0.0.1"});
        json_text::pretty(copy, true);
    } catch (const ImportFailure&) {
    }
    return 0;
}
