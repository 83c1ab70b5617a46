// What Drive and the service send that the uploader acts on: the Range value of an offset answer decides
// where sending resumes, and a session URL is where file bytes go. An accepted Range must be exactly the
// text its index prints back to; an accepted session URL must lead, as libcurl itself reads it, to the Drive
// upload host's upload path and nowhere else.
#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "service/drive.h"
#include "service/endpoints.h"

namespace {

std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return "";
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (auto last = merovane::range_last_byte(input)) {
        // Leading zeros aside, the value is the index printed back.
        std::string digits = input.substr(8);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        if (digits != std::to_string(*last)) __builtin_trap();
    }
    const std::string url = "https://" + merovane::drive_upload_host() + input;
    for (const std::string& candidate : {input, url}) {
        if (!merovane::valid_session_url(candidate)) continue;
        CURLU* parsed = curl_url();
        if (curl_url_set(parsed, CURLUPART_URL, candidate.c_str(), 0) != CURLUE_OK) __builtin_trap();
        const std::string host = url_part(parsed, CURLUPART_HOST);
        const std::string port = url_part(parsed, CURLUPART_PORT);
        const std::string authority = port.empty() ? host : host + ":" + port;
        if (url_part(parsed, CURLUPART_SCHEME) != "https" || authority != merovane::drive_upload_host() ||
            url_part(parsed, CURLUPART_PATH) != "/upload/drive/v3/files" ||
            !url_part(parsed, CURLUPART_USER).empty())
            __builtin_trap();
        curl_url_cleanup(parsed);
    }
    return 0;
}
