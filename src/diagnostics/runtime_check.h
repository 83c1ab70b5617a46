// `--check-runtime`: proves that an installed or unpacked package carries its runtime intact — its own ADB
// client (and no other) at the version it was packaged with, the unchanged logo, the CA bundle, and an HTTPS
// path to the service that reaches its sign-in boundary. Prints one JSON line; changes nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::diagnostics {

inline constexpr const char* RUNTIME_DIRECTORY = "runtime";
inline constexpr const char* RUNTIME_MANIFEST = "runtime-manifest.json";
inline constexpr std::size_t RUNTIME_MANIFEST_MAX_BYTES = 64 * 1024;
// The client version a manifest without `adb_version` stands for.
inline constexpr const char* DEFAULT_ADB_VERSION = "37.0.0";
inline constexpr std::chrono::seconds ADB_VERSION_TIMEOUT{15};
inline constexpr std::chrono::seconds SERVICE_CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds SERVICE_READ_TIMEOUT{20};
inline constexpr const char* SESSION_PATH = "/api/v1/desktop-auth/session";
inline constexpr long SIGNED_OUT_STATUS = 401;
inline constexpr const char* RUNTIME_CHECK_FAILURE = "Bundled runtime or Merovane HTTPS verification failed.";

// What the packaging step recorded about the packaged files.
struct RuntimeManifest {
    std::string app_icon_sha256;  // 64 lowercase hexadecimal digits
    std::string adb_version;      // as the client prints it after "Version "
};

// The manifest in `text`, or nothing when it is not a JSON object whose `app_icon_sha256` is 64 lowercase
// hexadecimal digits and whose `adb_version`, when present, is a version text (1 to 64 printable ASCII
// characters without blanks). Other members are left alone.
std::optional<RuntimeManifest> parse_runtime_manifest(std::string_view text);

// `args` are the arguments after "--check-runtime". 0 when every step passed, 1 on any failure (the same line
// whichever step failed), 2 for an argument other than the help option.
int runtime_check_main(const std::vector<std::string>& args);

}  // namespace merovane::diagnostics
