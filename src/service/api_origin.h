// Which service the program talks to. Only two forms of origin are accepted: the production service over
// HTTPS (its bare domain or its www host, no port) and a development service over plain HTTP on this PC
// (127.0.0.1 or localhost with an explicit port). A test build also accepts HTTPS on this PC, for the local
// service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace merovane {

inline constexpr const char* ORIGIN_MESSAGE =
    "Merovaneへの接続先を確認できません。アプリを更新してください。";

// The built-in production origin (the www host over HTTPS).
std::string default_api_origin();

// `text` without trailing slashes when it is an accepted origin for a service whose production origin is
// `production`; nothing otherwise. `allow_loopback_https` admits https://127.0.0.1:P and https://localhost:P.
std::optional<std::string> accepted_origin(std::string_view text, std::string_view production,
                                           bool allow_loopback_https);

// The origin to use: `given` when present, else MEROVANE_API_ORIGIN when set and not empty, else the default;
// checked with accepted_origin (loopback HTTPS only in a test build). ImportFailure (ORIGIN_MESSAGE) when
// it is not an accepted form.
std::string resolve_api_origin(const std::optional<std::string>& given);

}  // namespace merovane
