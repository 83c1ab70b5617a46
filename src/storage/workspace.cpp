#include "storage/workspace.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/json_text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "platform/random.h"
#include "platform/unicode.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

constexpr const char* UNSAFE_ROOT_MESSAGE = "一時作業領域を安全に使用できません。保存先を確認してください。";
constexpr const char* UNSAFE_RUN_MESSAGE = "一時作業領域を安全に削除できません。保存先を確認してください。";
constexpr const char* CLOSED_MESSAGE = "一時作業領域を使用できません。アプリを再起動してください。";

constexpr std::string_view RUN_PREFIX = "run-";
constexpr std::string_view RUN_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t RUN_RANDOM_LENGTH = 8;
// Journals are small; anything larger is not one we wrote, so it counts as a doubt (pending).
constexpr std::size_t MAX_JOURNAL_BYTES = 65536;

// "run-" and at least eight lowercase letters, digits or underscores, over the whole name.
bool is_run_name(std::string_view name) {
    if (name.size() < RUN_PREFIX.size() + RUN_RANDOM_LENGTH ||
        name.substr(0, RUN_PREFIX.size()) != RUN_PREFIX) {
        return false;
    }
    return std::all_of(name.begin() + RUN_PREFIX.size(), name.end(),
                       [](char c) { return RUN_ALPHABET.find(c) != std::string_view::npos; });
}

bool is_real_directory(const fs::path& path) {
    std::error_code error;
    return !platform::is_link(path) && fs::is_directory(fs::symlink_status(path, error));
}

// One entry of a site's journal folder: true unless it is the lock file or a journal that says, exactly,
// that its upload completed.
bool journal_pending(const fs::path& entry) {
    std::error_code error;
    if (platform::is_link(entry) || !fs::is_regular_file(fs::symlink_status(entry, error))) return true;
    const std::string name = platform::path_to_utf8(entry.filename());
    if (name == "import.lock") return false;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) return true;
    Json journal;
    try {
        // Refuses an oversized file before parsing it, reading at most one byte past the limit.
        journal = json_text::read_file_strict(entry, MAX_JOURNAL_BYTES);
    } catch (const std::exception&) {
        return true;
    }
    if (!journal.is_object()) return true;
    auto completed = journal.find("completed");
    return completed == journal.end() || !completed->is_boolean() || !completed->get<bool>();
}

}  // namespace

WorkWorkspace::WorkWorkspace(const std::optional<fs::path>& root)
    : root_(root ? *root : fs::canonical(platform::temp_directory()) / CACHE_ROOT_NAME) {
    // The system's own error texts are English and name internal paths; the user gets one sentence instead.
    try {
        std::error_code error;
        if (platform::is_link(root_)) throw ImportFailure(UNSAFE_ROOT_MESSAGE);
        const auto status = fs::symlink_status(root_, error);
        if (fs::exists(status) && !fs::is_directory(status)) throw ImportFailure(UNSAFE_ROOT_MESSAGE);
        if (root_.has_parent_path()) fs::create_directories(root_.parent_path());
        platform::create_directory(root_, 0700);
        // Another user's folder of the same name in a shared temporary folder must never hold our copies; our
        // own root left readable by others (an earlier version, a hand-made folder) is made private again.
        if constexpr (platform::CURRENT_OS != platform::Os::windows) {
            if (!platform::owned_by_current_user(root_)) throw ImportFailure(UNSAFE_ROOT_MESSAGE);
            if (fs::status(root_).permissions() != fs::perms::owner_all) {
                fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
            }
        }
    } catch (const std::system_error&) {
        throw ImportFailure(UNSAFE_ROOT_MESSAGE);
    }
    lock_.emplace(root_);
    // A failure from here on unwinds the constructed members, so the lock is released before it passes on.
    try {
        path_ = recover_pending_run();
        if (!path_) reset();
    } catch (const std::system_error&) {
        throw ImportFailure(UNSAFE_RUN_MESSAGE);
    }
}

std::optional<fs::path> WorkWorkspace::recover_pending_run() {
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(root_)) {
        if (is_run_name(platform::path_to_utf8(entry.path().filename()))) runs.push_back(entry.path());
    }
    std::sort(runs.begin(), runs.end());
    std::vector<fs::path> pending;
    for (const auto& run : runs) {
        if (!is_real_directory(run)) throw ImportFailure(UNSAFE_RUN_MESSAGE);
        // Only root can put another user's folder into our private root; such a run is neither used nor
        // deleted.
        if constexpr (platform::CURRENT_OS != platform::Os::windows) {
            if (!platform::owned_by_current_user(run)) throw ImportFailure(UNSAFE_RUN_MESSAGE);
        }
        if (has_pending_upload(run)) {
            pending.push_back(run);
        } else {
            fs::remove_all(run);
        }
    }
    if (pending.empty()) return std::nullopt;
    // The newest unfinished run is resumed; the others stay untouched and are judged again at the next start.
    fs::path newest = pending.front();
    fs::file_time_type newest_time = fs::last_write_time(newest);
    for (const auto& run : pending) {
        const auto time = fs::last_write_time(run);
        if (time > newest_time) {
            newest = run;
            newest_time = time;
        }
    }
    return newest;
}

fs::path WorkWorkspace::create_run() {
    for (;;) {
        std::string name(RUN_PREFIX);
        for (std::size_t k = 0; k < RUN_RANDOM_LENGTH; ++k) {
            name +=
                RUN_ALPHABET[platform::secure_random_below(static_cast<std::uint32_t>(RUN_ALPHABET.size()))];
        }
        const fs::path run = root_ / name;
        try {
            if (platform::create_directory(run, 0700)) return run;
        } catch (const fs::filesystem_error& failure) {
            // A plain file of that name: draw another name, never reuse or replace anything.
            if (failure.code() != std::errc::file_exists) throw;
        }
    }
}

fs::path WorkWorkspace::reset() {
    if (closed_) throw ImportFailure(CLOSED_MESSAGE);
    if (path_) {
        if (has_pending_upload(*path_)) return *path_;
        fs::remove_all(*path_);
        path_.reset();
    }
    path_ = create_run();
    return *path_;
}

void WorkWorkspace::close() {
    if (closed_) return;
    closed_ = true;
    try {
        if (path_ && !has_pending_upload(*path_)) {
            fs::remove_all(*path_);
            path_.reset();
        }
    } catch (...) {
        lock_.reset();
        throw;
    }
    lock_.reset();
}

bool WorkWorkspace::has_pending_upload(const fs::path& run) {
    try {
        const fs::path uploads = run / "uploads";
        std::error_code error;
        const auto status = fs::symlink_status(uploads, error);
        if (status.type() == fs::file_type::not_found) return false;
        if (!is_real_directory(uploads)) return true;
        for (const auto& site : fs::directory_iterator(uploads)) {
            if (!is_real_directory(site.path())) return true;
            for (const auto& entry : fs::directory_iterator(site.path())) {
                if (journal_pending(entry.path())) return true;
            }
        }
        return false;
    } catch (const std::exception&) {
        return true;  // a folder that cannot be examined might hold an unfinished upload
    }
}

}  // namespace merovane
