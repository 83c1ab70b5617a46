// The administrator's per-site Wi-Fi receiver configuration (e2-wifi-receiver.json beside the site profile).
// The program only reads it; a missing, linked, irregular or oversized file means "no receiver", silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace merovane::e2::wifi {

inline constexpr const char* CONFIG_SCHEMA = "merovane.e2-wifi-receiver.v1";
inline constexpr const char* CONFIG_FILE_NAME = "e2-wifi-receiver.json";
inline constexpr std::size_t MAX_CONFIG_BYTES = 16384;

inline constexpr const char* CONFIG_UNREADABLE_MESSAGE = "E2のWi-Fi受信設定を読み込めません。";
inline constexpr const char* CONFIG_INVALID_MESSAGE = "E2のWi-Fi受信設定を確認できません。";

struct ReceiverConfig {
    std::string site_id;
    std::uint16_t port = 0;
    std::string token;  // the secret shared with the E2; never logged or shown
};

// The configuration for the selected site, or nothing when there is no usable file. Raises
// ImportFailure(CONFIG_UNREADABLE_MESSAGE) for a file that is not UTF-8 JSON and
// ImportFailure(CONFIG_INVALID_MESSAGE) when a member breaks its rule or names another site.
std::optional<ReceiverConfig> read_config(const std::filesystem::path& path, const std::string& site_id);

}  // namespace merovane::e2::wifi
