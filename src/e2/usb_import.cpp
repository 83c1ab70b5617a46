#include "e2/usb_import.h"

#include <algorithm>
#include <cstdio>

#include "core/local_files.h"
#include "core/size_total.h"
#include "e2/usb_recording.h"
#include "e2/usb_state.h"
#include "platform/fs.h"

namespace merovane::e2 {

namespace fs = std::filesystem;

namespace {

void say(const LogSink& log, const std::string& line) {
    if (log) log(line);
}

void report(const StateSink& on_state, ClipState state, const fs::path& destination) {
    if (on_state) on_state(state, destination);
}

void write_metadata_file(const fs::path& folder, const Json& metadata) {
    const std::string bytes = metadata_bytes(metadata);
    auto file = platform::File::create_exclusive(folder / "metadata.json", 0600);
    file.write(bytes.data(), bytes.size());
    file.close();
}

// Forces every file, its subfolder and the staging folder itself to stable storage before publishing.
void sync_staging(const fs::path& staging) {
    sync_staged_files(staging, std::vector<std::string>(LOCAL_FILES.begin(), LOCAL_FILES.end()));
    for (auto folder : NATIVE_FOLDERS) platform::sync_directory(staging / std::string(folder));
}

std::string folder_of(std::string_view file) {
    const auto slash = file.find_last_of('/');
    return std::string(slash == std::string_view::npos ? std::string_view() : file.substr(0, slash));
}

std::string base_name(std::string_view file) {
    return std::string(file.substr(file.find_last_of('/') + 1));
}

// The native files of one client pull. The client lays every file it pulls side by side in one local
// folder, so a pull may take several device folders only while no two of their files share a name; it
// lands in the local folder of its first device folder ("" for the recording folder itself), and the files
// of its other folders are moved to their own folders afterwards.
struct PullGroup {
    std::string landing;
    std::vector<std::string> files;
};

// Whole device folders, in NATIVE_FILES order, each joined to the first pull none of whose files shares a
// name with its own: three pulls, the least the three metainfo.csv files (Audio, Camera0, Camera1) allow.
// Each file is named, never a folder: a file the look before the copy did not show never reaches the PC.
std::vector<PullGroup> pull_groups() {
    std::vector<std::pair<std::string, std::vector<std::string>>> folders;
    for (auto file : NATIVE_FILES) {
        const std::string folder = folder_of(file);
        if (folders.empty() || folders.back().first != folder)
            folders.emplace_back(folder, std::vector<std::string>{});
        folders.back().second.emplace_back(file);
    }
    std::vector<PullGroup> groups;
    for (const auto& entry : folders) {
        // Named references rather than a structured binding: capturing a binding in a lambda is C++20, and
        // clang before 16 refuses it (the fuzz builds use clang).
        const std::string& folder = entry.first;
        const std::vector<std::string>& files = entry.second;
        const auto fits = [&files](const PullGroup& group) {
            for (const auto& taken : group.files) {
                for (const auto& file : files) {
                    if (base_name(taken) == base_name(file)) return false;
                }
            }
            return true;
        };
        auto group = std::find_if(groups.begin(), groups.end(), fits);
        if (group == groups.end()) group = groups.insert(groups.end(), PullGroup{folder, {}});
        group->files.insert(group->files.end(), files.begin(), files.end());
    }
    return groups;
}

fs::path local_folder(const fs::path& staging, const std::string& folder) {
    return folder.empty() ? staging : staging / fs::u8path(folder);
}

}  // namespace

void log_to_stdout(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

ImportResult import_recording(AdbBridge& adb, const RecordingIdentity& identity, const fs::path& output,
                              const fs::path& staging_root, const LogSink& log, const StateSink& on_state,
                              const ByteSink& on_bytes, ImportChain* chain) {
    const CancelEvent* cancel = adb.cancel_event();
    const std::string remote = detail::remote(identity.name);
    check_cancelled(cancel);
    // The hashes the copy is judged by, and in the same command right after them the folder's sizes: a
    // recording is only ever listed minutes earlier, and the device may have changed since. The previous
    // import's last command may have read them, with nothing sent to the device after it.
    const bool looked = chain && chain->before && chain->before->checksums && chain->before->inspection &&
                        chain->before->inspection->name == identity.name;
    const RecordingState before_state =
        looked ? std::move(*chain->before) : recording_state(adb, identity.name, true);
    if (chain) chain->before.reset();
    const auto& before = *before_state.checksums;
    const Json metadata = identity.metadata;
    const auto expected = local_expected(before, metadata);
    const fs::path destination = output / identity.unit_id;

    if (platform::exists_or_link(destination)) {
        report(on_state, ClipState::verifying, destination);
        verify_local(destination, expected, metadata, cancel);
        report(on_state, ClipState::ready, destination);
        return ImportResult::existing;
    }

    const auto file_sizes = native_sizes(before_state.require_inspection());
    const std::uint64_t total = size_total(file_sizes);
    const std::string space_message =
        "PCの空き容量が足りません。管理者に空き容量を増やしてもらってください。必要な空き容量：" +
        gigabytes_text(total) + " GB + 256 MB";
    if (platform::free_space(output) < add_saturating(total, FREE_SPACE_MARGIN))
        throw ImportFailure(space_message);
    report(on_state, ClipState::importing, destination);
    say(log, "E2の録画を取り込んでいます…（" + gigabytes_text(total) + " GB）");

    const fs::path staging = create_staging_folder(staging_root, "e2-" + identity.name);
    try {
        std::uint64_t still_to_copy = total;
        CopyMeter meter(total, on_bytes);
        // Each file's line is logged as its copy begins.
        std::size_t logged = 0;
        const auto log_started = [&](std::size_t count) {
            for (; logged < count && logged < NATIVE_FILES.size(); ++logged)
                say(log, "E2の録画データをコピーしています…（" + std::to_string(logged + 1) + "/14）");
        };
        for (auto folder : NATIVE_FOLDERS) fs::create_directories(staging / std::string(folder));
        for (const auto& group : pull_groups()) {
            check_cancelled(cancel);
            const fs::path landing = local_folder(staging, group.landing);
            std::vector<std::string> remotes;
            std::uint64_t bytes = 0;
            for (const auto& file : group.files) {
                remotes.push_back(remote + "/" + file);
                bytes += static_cast<std::uint64_t>(file_sizes.at(file));
            }
            const std::size_t first = logged;
            log_started(first + 1);
            const std::uint64_t base = total - still_to_copy;
            meter.update(base, 0);
            pull_to_staging(adb, remotes, landing, still_to_copy, space_message,
                            [&](std::uint64_t copied, std::size_t started) {
                                log_started(first + std::max<std::size_t>(started, 1));
                                meter.update(base, copied);
                            });
            log_started(first + group.files.size());
            still_to_copy -= bytes;
            for (const auto& file : group.files) {
                const std::string folder = folder_of(file);
                if (folder == group.landing) continue;
                const fs::path name = fs::u8path(base_name(file));
                platform::rename_no_replace(landing / name, local_folder(staging, folder) / name);
            }
        }
        meter.update(total, 0, true);
        write_metadata_file(staging, metadata);
        report(on_state, ClipState::verifying, destination);
        const std::vector<std::string> local_files(LOCAL_FILES.begin(), LOCAL_FILES.end());
        // The device's hashes after the copy and, in the same command after them, the folder's tree: both
        // must still be what the copy was judged by. The recording imported next is looked at last.
        std::optional<RecordingInspection> after_look;
        const auto [after, local_digests] = hash_alongside(staging, local_files, cancel, [&] {
            RecordingState state;
            if (chain && chain->next) {
                auto [own, next] = chained_recording_state(adb, identity.name, *chain->next);
                state = std::move(own);
                chain->next_state = std::move(next);
            } else {
                state = recording_state(adb, identity.name, true);
            }
            after_look = std::move(state.inspection);
            return std::move(*state.checksums);
        });
        verify_local(staging, expected, metadata, cancel, &local_digests);
        if (after != before || !after_look || !after_look->complete()) throw ImportFailure(CHANGED_MESSAGE);
        sync_staging(staging);
        if (platform::exists_or_link(destination)) throw ImportFailure(RACE_MESSAGE);
        platform::rename_no_replace(staging, destination);
    } catch (...) {
        remove_tree_quietly(staging);
        throw;
    }
    platform::sync_directory(output);
    report(on_state, ClipState::ready, destination);
    say(log, "E2の録画をPCに保存しました。端末上の原本は変更していません。");
    return ImportResult::imported;
}

}  // namespace merovane::e2
