// Where the readable files of a damaged E2 recording are kept on the PC for diagnosis: a per-user diagnostic
// root, one folder per site, device and recording, each level owner-only, and a diagnostic.json report beside
// the recovered files. No link or junction is ever followed: one found at any level, or in the report's
// place, is refused before anything is written there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "platform/os.h"
#include "storage/settings.h"

namespace merovane::e2 {

inline constexpr const char* UNSAFE_FOLDER_MESSAGE =
    "診断データの保存先を安全に使用できません。管理者に確認してください。";
inline constexpr const char* PROBLEM_SITE_MESSAGE =
    "事業所の設定に誤りがあります。管理者に確認してください。";
inline constexpr std::string_view DIAGNOSTIC_SCHEMA = "merovane.e2.diagnostic.v1";
inline constexpr std::string_view REPORT_NAME = "diagnostic.json";
inline constexpr std::string_view REPORT_TEMPORARY_NAME = ".diagnostic.json.tmp";

namespace detail {

// The diagnostic root of `os`: macOS ~/Library/Application Support/Merovane Import/troubleshooting, Windows
// %LOCALAPPDATA% (or ~/AppData/Local)/Merovane Import/troubleshooting, others $XDG_STATE_HOME (or
// ~/.local/state)/merovane-import/troubleshooting. Creates nothing.
std::filesystem::path troubleshooting_root_for(platform::Os os, const EnvLookup& env,
                                               const std::filesystem::path& home);
std::filesystem::path default_troubleshooting_root();

// The first 16 hexadecimal characters of the SHA-256 of the serial's UTF-8 bytes.
std::string device_key(std::string_view serial);

// Makes root/site/e2-{key}/name, each of the four levels owner-only when created (ancestors of the root with
// default permissions). Raises ImportFailure for a bad site id (PROBLEM_SITE_MESSAGE) or a link at or above
// any level (UNSAFE_FOLDER_MESSAGE), before anything is created; operating-system errors pass through.
std::filesystem::path problem_directory(const std::filesystem::path& root, std::string_view site_id,
                                        std::string_view serial, std::string_view recording_name);

// Writes the report (sorted keys, two-space indentation, non-ASCII as itself, one final LF) to
// ".diagnostic.json.tmp", forces it to disk and renames it over diagnostic.json. Raises
// ImportFailure(UNSAFE_FOLDER_MESSAGE) when either name is a link.
void write_problem_report(const std::filesystem::path& folder, const Json& report);

}  // namespace detail

}  // namespace merovane::e2
