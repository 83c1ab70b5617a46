// Where per-user settings live on each desktop system, the selected site, and the one routine through which
// every small private JSON file is written: an owner-only, link-refusing, crash-safe replace.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "build_settings.h"
#include "core/json_text.h"
#include "platform/os.h"

namespace merovane {

// The site the signed-in user works for, with the origin of the service that issued it. Memory only.
struct SiteProfile {
    std::string site_id;
    std::string site_name;
    std::string api_base_url = build::PRODUCTION_ORIGIN;

    bool operator==(const SiteProfile&) const = default;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Path of "site.json" in the settings folder of `os`, with variables from `env` and the given home folder.
// Creates nothing. Exposed so every system's rule can be tested on any system.
std::filesystem::path settings_path_for(platform::Os os, const EnvLookup& env,
                                        const std::filesystem::path& home);

// Path of "site.json" in this user's settings folder; the other per-user files stand beside it.
std::filesystem::path settings_path();

// A file beside site.json in the settings folder, e.g. settings_file("session.token").
std::filesystem::path settings_file(const std::string& name);

// True when the path or any folder above it is a symbolic link or junction. On macOS the system links /var
// and /tmp are allowed when they lead to /private/var and /private/tmp.
bool has_unsafe_link(const std::filesystem::path& path);

// Creates `folder` with mode 0700 (owner only) when it is missing, and any missing folders above it with the
// system's default permissions. An existing folder is left as it is.
void create_private_folder(const std::filesystem::path& folder);

// Writes `value` (object or array) with two-space indentation and one final LF by atomic replace: hidden
// temporary file in the same folder created exclusively with mode 0600, forced to disk, renamed over the
// target, folder forced to disk. The parent is created with mode 0700. Raises ImportFailure when a link is in
// the way (nothing created); other I/O errors pass on, with the previous target content untouched.
void write_private_json(const std::filesystem::path& path, const Json& value);

inline constexpr const char* PRIVATE_LINK_MESSAGE =
    "このPCに設定や履歴を保存できません。管理者に保存先を確認してもらってください。";

}  // namespace merovane
