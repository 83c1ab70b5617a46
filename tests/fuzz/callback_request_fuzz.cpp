// The sign-in listener's routing of one request line from any local process: only GET /callback with nothing
// but `code` and `state` may be recorded, and the values recorded are the first non-empty ones given.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/callback_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto space = input.find(' ');
    const std::string_view method = input.substr(0, space);
    const std::string_view target =
        space == std::string_view::npos ? std::string_view() : input.substr(space + 1);
    const merovane::CallbackRouting routing = merovane::route_callback_request(method, target);
    if (routing.callback.has_value() != (routing.status == 200)) __builtin_trap();
    if (routing.callback) {
        if (method != "GET") __builtin_trap();
        const std::string_view path = target.substr(0, target.find('?'));
        if (path != "/callback") __builtin_trap();
    }
    if (routing.status != 200 && routing.status != 404 && routing.status != 405) __builtin_trap();
    return 0;
}
