/*
 * Chooses and creates the folder that holds a damaged recording's diagnostic copy, and puts the
 * report into it. problem_directory must succeed first, since write_problem_report creates no
 * folders itself. Both look for links before they write, and the report is replaced by a rename,
 * so a reader sees the old report or the new one, not a partial one.
 */
#include "e2/problem_folder.h"

#include "core/checksum.h"
#include "core/errors.h"
#include "core/recording.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace merovane::e2::detail {

namespace fs = std::filesystem;

fs::path troubleshooting_root_for(platform::Os os, const EnvLookup& env, const fs::path& home) {
    switch (os) {
        case platform::Os::mac:
            return home / "Library" / "Application Support" / "Merovane Import" / "troubleshooting";
        case platform::Os::windows: {
            const auto local = env("LOCALAPPDATA");
            // A variable that is set but empty counts as unset; otherwise the result would be a
            // relative path.
            const fs::path base = local && !local->empty() ? fs::u8path(*local) : home / "AppData" / "Local";
            return base / "Merovane Import" / "troubleshooting";
        }
        case platform::Os::other:
            break;
    }
    const auto state = env("XDG_STATE_HOME");
    const fs::path base = state && !state->empty() ? fs::u8path(*state) : home / ".local" / "state";
    return base / "merovane-import" / "troubleshooting";
}

fs::path default_troubleshooting_root() {
    return troubleshooting_root_for(platform::CURRENT_OS, platform::get_env, platform::home_directory());
}

std::string device_key(std::string_view serial) {
    return sha256_hex(serial).substr(0, 16);
}

fs::path problem_directory(const fs::path& root, std::string_view site_id, std::string_view serial,
                           std::string_view recording_name) {
    // The site id is checked before it is used as a folder name in the path.
    if (!is_site_id(site_id)) throw ImportFailure(PROBLEM_SITE_MESSAGE);
    const fs::path absolute_root = fs::absolute(root);
    // Ordered from parent to child, because the loop below creates one level at a time.
    const fs::path levels[] = {
        absolute_root,
        absolute_root / fs::u8path(site_id),
        absolute_root / fs::u8path(site_id) / ("e2-" + device_key(serial)),
        absolute_root / fs::u8path(site_id) / ("e2-" + device_key(serial)) / fs::u8path(recording_name),
    };
    // Every level is tested before the first is created, so a planted link stops the whole road untouched.
    for (const auto& level : levels) {
        if (has_unsafe_link(level)) throw ImportFailure(UNSAFE_FOLDER_MESSAGE);
    }
    for (const auto& level : levels) {
        // Tested again just before use, since a link may have appeared after the first pass. A
        // level that already exists is kept with its present permissions.
        if (platform::is_link(level)) throw ImportFailure(UNSAFE_FOLDER_MESSAGE);
        if (fs::exists(fs::symlink_status(level))) continue;
        // Only the root can lack ancestors; the deeper levels have theirs from the previous turn.
        if (level == absolute_root && !level.parent_path().empty())
            fs::create_directories(level.parent_path());
        platform::create_directory(level, 0700);
    }
    return levels[3];
}

void write_problem_report(const fs::path& folder, const Json& report) {
    const fs::path target = folder / std::string(REPORT_NAME);
    const fs::path temporary = folder / std::string(REPORT_TEMPORARY_NAME);
    if (platform::is_link(folder) || platform::is_link(target) || platform::is_link(temporary)) {
        throw ImportFailure(UNSAFE_FOLDER_MESSAGE);
    }
    std::error_code ignored;
    // The error is ignored here because the exclusive creation below fails if something still
    // occupies the name.
    fs::remove(temporary, ignored);  // an earlier attempt's leftover is replaced
    const std::string text = json_text::pretty_sorted(report, true);
    auto file = platform::File::create_exclusive(temporary, 0600);
    file.write(text.data(), text.size());
    // The content must reach the disk before the rename, or a power cut could leave the final name
    // on an incomplete report. The directory sync afterwards makes the rename itself durable.
    file.sync();
    file.close();
    platform::atomic_rename(temporary, target);
    platform::sync_directory(folder);
}

}  // namespace merovane::e2::detail
