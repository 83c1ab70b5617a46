/*
 * Decides which service address the program uses. resolve_api_origin picks one source and
 * accepted_origin splits and tests it; the built-in default passes through the same test as an
 * address from outside.
 */
#include "service/api_origin.h"

#include "build_settings.h"
#include "build_variant.h"
#include "core/errors.h"
#include "core/text.h"
#include "platform/env.h"

namespace merovane {

namespace {

// Views into the text that was split, valid only as long as that text lives.
struct Parts {
    std::string_view scheme;
    std::string_view host;
    std::optional<std::string_view> port;  // the text after ":", when there is one
};

// scheme "://" host [":" port], and nothing else: no user part, path, query or fragment.
std::optional<Parts> split_origin(std::string_view text) {
    auto separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    Parts parts;
    parts.scheme = text.substr(0, separator);
    std::string_view authority = text.substr(separator + 3);
    if (authority.find_first_of("/?#@\\") != std::string_view::npos) return std::nullopt;
    // An IPv6 host such as [::1] is cut at its first colon, leaving "[", which no rule below
    // accepts.
    auto colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);
    if (parts.host.empty()) return std::nullopt;
    return parts;
}

bool valid_port(std::string_view text) {
    const auto value = text::decimal(text, 5);
    // Port 0 cannot be connected to, so the range starts at 1.
    return value && *value >= 1 && *value <= 65535;
}

bool loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

std::string default_api_origin() {
    return build::PRODUCTION_ORIGIN;
}

std::optional<std::string> accepted_origin(std::string_view text, std::string_view production,
                                           bool allow_loopback_https) {
    while (text.ends_with('/')) text.remove_suffix(1);
    auto parts = split_origin(text);
    if (!parts) return std::nullopt;

    if (parts->port) {
        if (!valid_port(*parts->port) || !loopback_host(parts->host)) return std::nullopt;
        if (parts->scheme == "http" || (allow_loopback_https && parts->scheme == "https"))
            return std::string(text);
        return std::nullopt;
    }
    auto production_parts = split_origin(production);
    if (parts->scheme != "https" || !production_parts) return std::nullopt;
    std::string_view www_host = production_parts->host;
    std::string_view bare_host = www_host.starts_with("www.") ? www_host.substr(4) : www_host;
    if (parts->host == bare_host || parts->host == "www." + std::string(bare_host)) return std::string(text);
    return std::nullopt;
}

std::string resolve_api_origin(const std::optional<std::string>& given) {
    std::string text;
    if (given) {
        // A given but empty origin does not fall through to the variable; it goes to the check and
        // fails.
        text = *given;
    } else if (auto variable = platform::get_env_nonempty("MEROVANE_API_ORIGIN")) {
        text = *variable;
    } else {
        text = default_api_origin();
    }
    auto origin = accepted_origin(text, default_api_origin(), build::TEST_ENDPOINTS);
    if (!origin) throw ImportFailure(ORIGIN_MESSAGE);
    return *origin;
}

}  // namespace merovane
