/*
 * Works out where this program's per-user files stand and replaces private JSON files as whole
 * files. settings_path_for holds the rule for each system, settings_path feeds it the running
 * system and its environment, and settings_file names siblings of the result. write_private_json
 * runs the link check first, then create_private_folder, then writes a temporary file and renames
 * it over the target, so a reader meets the old text or the new one, not a part of it.
 */
#include "storage/settings.h"

#include <system_error>

#include "core/errors.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/unicode.h"

namespace merovane {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset, so the path falls back to the home folder
// instead of becoming relative. With XDG_CONFIG_HOME=/x the result is
// /x/merovane-import/site.json.
fs::path settings_path_for(platform::Os os, const EnvLookup& env, const fs::path& home) {
    fs::path directory;
    switch (os) {
        case platform::Os::mac:
            directory = home / "Library" / "Application Support" / "Merovane Import";
            break;
        case platform::Os::windows: {
            auto local = env("LOCALAPPDATA");
            directory = local && !local->empty() ? fs::u8path(*local) / "Merovane Import"
                                                 : home / "AppData" / "Local" / "Merovane Import";
            break;
        }
        case platform::Os::other: {
            auto config = env("XDG_CONFIG_HOME");
            directory = config && !config->empty() ? fs::u8path(*config) / "merovane-import"
                                                   : home / ".config" / "merovane-import";
            break;
        }
    }
    return directory / "site.json";
}

fs::path settings_path() {
    return settings_path_for(platform::CURRENT_OS, platform::get_env, platform::home_directory());
}

fs::path settings_file(const std::string& name) {
    return settings_path().parent_path() / name;
}

namespace {

bool allowed_system_link(const fs::path& path) {
    if constexpr (platform::CURRENT_OS != platform::Os::mac) {
        return false;
    } else {
        if (path != "/var" && path != "/tmp") return false;
        std::error_code error;
        auto target = fs::canonical(path, error);
        // The link's destination decides: /tmp must resolve to exactly /private/tmp, and a path
        // that cannot be resolved is refused.
        return !error && target == fs::path("/private") / path.filename();
    }
}

}  // namespace

bool has_unsafe_link(const fs::path& path) {
    return platform::has_link_in_path(path, allowed_system_link);
}

void create_private_folder(const fs::path& folder) {
    if (fs::exists(folder)) return;
    if (!folder.parent_path().empty()) fs::create_directories(folder.parent_path());
    platform::create_directory(folder, 0700);
}

void write_private_json(const fs::path& path, const Json& value) {
    if (has_unsafe_link(path)) throw ImportFailure(PRIVATE_LINK_MESSAGE);
    // Made absolute so that a bare file name still has a parent folder to create and write in.
    const fs::path target = fs::absolute(path);
    const fs::path parent = target.parent_path();
    create_private_folder(parent);
    const fs::path temporary =
        parent / platform::utf8_to_path("." + platform::path_to_utf8(target.filename()) + "-" +
                                        platform::random_uuid4_hex());
    // Turned into text before the temporary file exists, so a value that cannot be serialised
    // leaves no such file behind.
    const std::string text = json_text::pretty(value, true);
    bool created = false;
    try {
        auto file = platform::File::create_exclusive(temporary, 0600);
        created = true;
        file.write(text.data(), text.size());
        // The content must reach the disk before the rename; otherwise a crash could leave the
        // target name on an empty or partial file.
        file.sync();
        file.close();
        platform::atomic_rename(temporary, target);
        if constexpr (platform::CURRENT_OS != platform::Os::windows) platform::sync_directory(parent);
    } catch (...) {
        // Only a name this call created is removed; a clash with a foreign file leaves that file alone.
        std::error_code ignored;
        if (created) fs::remove(temporary, ignored);
        throw;
    }
}

}  // namespace merovane
