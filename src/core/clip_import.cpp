#include "core/clip_import.h"

#include <cstdio>
#include <future>
#include <map>

#include "core/char_class.h"
#include "core/checksum.h"
#include "core/local_files.h"
#include "core/recording.h"
#include "core/recording_state.h"
#include "core/size_total.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/unicode.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

constexpr const char* SITE_MISMATCH_MESSAGE =
    "録画識別子と事業所の設定が一致しません。管理者に確認してください。";
constexpr const char* UNIT_WRITE_MESSAGE =
    "録画識別子を端末へ保存できませんでした。管理者に確認してください。";
constexpr const char* CHANGED_MESSAGE =
    "取り込み中に端末の録画データが変わりました。録画の保存が終わってから、もう一度「端末を再確認」を押してく"
    "ださい"
    "。";
constexpr const char* RACE_MESSAGE =
    "取り込み中に同じ名前の録画フォルダが作成されました。管理者に確認してください。";
void report(const ClipSink& on_clip, const std::string& name, ClipState state,
            const std::optional<fs::path>& path = std::nullopt) {
    if (!on_clip) return;
    ClipProgress progress;
    progress.name = name;
    progress.path = path;
    progress.state = state;
    on_clip(progress);
}

void say(const LogSink& log, const std::string& line) {
    if (log) log(line);
}

}  // namespace

std::string gigabytes_text(std::uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

Json ensure_unit_id(AdbBridge& adb, const std::string& remote, const std::string& site_id) {
    return ensure_unit_id(adb, remote, site_id, adb.metadata(remote));
}

Json ensure_unit_id(AdbBridge& adb, const std::string& remote, const std::string& site_id,
                    const Json& metadata, const WriteGuard& guard) {
    const bool has_unit = metadata.contains("unit_id") && metadata["unit_id"].is_string();
    if (has_unit && unit_id_site(metadata["unit_id"].get_ref<const std::string&>()) != site_id) {
        throw ImportFailure(SITE_MISMATCH_MESSAGE);
    }
    if (has_unit && metadata.contains("site_id") && metadata["site_id"] == site_id) return metadata;
    Json updated = metadata;
    const Json created_at = metadata.contains("created_at") ? metadata["created_at"] : Json();
    updated["unit_id"] =
        has_unit ? metadata["unit_id"].get<std::string>() : create_unit_id(site_id, created_at);
    updated["site_id"] = site_id;
    const std::optional<Json> read_back = adb.write_metadata(remote, updated, guard);
    if (!read_back || !json_text::equal(*read_back, updated)) throw ImportFailure(UNIT_WRITE_MESSAGE);
    return *read_back;
}

fs::path create_staging_folder(const fs::path& staging_root, const std::string& prefix) {
    static constexpr std::string_view CHARACTERS = "abcdefghijklmnopqrstuvwxyz0123456789_";
    for (;;) {
        std::string suffix;
        for (int i = 0; i < 8; ++i) {
            suffix.push_back(
                CHARACTERS[platform::secure_random_below(static_cast<std::uint32_t>(CHARACTERS.size()))]);
        }
        const fs::path folder = staging_root / (prefix + "-" + suffix);
        if (platform::exists_or_link(folder)) continue;
        try {
            if (platform::create_directory(folder, 0700)) return folder;
        } catch (const fs::filesystem_error& error) {
            if (error.code() != std::errc::file_exists) throw;
        }
    }
}

void remove_tree_quietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

std::pair<Digests, Digests> hash_alongside(const fs::path& folder, const std::vector<std::string>& names,
                                           const CancelEvent* cancel,
                                           const std::function<Digests()>& device_hashes) {
    auto local = std::async(std::launch::async, [&folder, &names, cancel] {
        Digests digests;
        for (const auto& name : names) {
            const fs::path path = folder / fs::u8path(name);
            digests[name] = checksum(path, cancel);
            platform::File::open_read(path).sync();
        }
        return digests;
    });
    Digests device;
    try {
        device = device_hashes();
    } catch (...) {
        local.wait();  // callers remove the folder next: the hashing thread must be done with it
        throw;
    }
    return {std::move(device), local.get()};
}

CopyMeter::CopyMeter(std::uint64_t total, std::function<void(std::uint64_t, std::uint64_t)> sink)
    : total_(total), sink_(std::move(sink)) {}

void CopyMeter::update(std::uint64_t base, std::uint64_t copied, bool force) {
    if (!sink_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && reported_ && now - last_ < COPY_REPORT_INTERVAL) return;
    last_ = now;
    reported_ = true;
    sink_(std::min(base + copied, total_), total_);
}

void pull_to_staging(AdbBridge& adb, const std::vector<std::string>& remotes, const fs::path& folder,
                     std::uint64_t still_to_copy, const std::string& space_message,
                     const std::function<void(std::uint64_t, std::size_t)>& on_copied) {
    std::vector<fs::path> locals;
    for (const auto& remote : remotes)
        locals.push_back(folder / fs::u8path(remote.substr(remote.find_last_of('/') + 1)));
    // The client writes each file in place as bytes arrive, one after the other, so the sizes of the files
    // there so far are the copy's progress.
    const WhileWaiting watch([&] {
        if (!on_copied) return;
        std::uint64_t copied = 0;
        std::size_t started = 0;
        for (const auto& local : locals) {
            std::error_code error;
            const auto size = fs::file_size(local, error);
            if (error) break;
            copied += size;
            ++started;
        }
        on_copied(copied, started);
    });
    try {
        if (remotes.size() == 1) {
            adb.pull(remotes.front(), locals.front());
        } else {
            adb.pull_files(remotes, folder);
        }
    } catch (const ImportCancelled&) {
        throw;
    } catch (const ImportFailure&) {
        // The client removes its partial file when a write fails, so a disk that filled during this pull
        // now offers at most what that file had reached: less than still has to be copied.
        std::optional<std::uint64_t> available;
        try {
            available = platform::free_space(folder);
        } catch (const fs::filesystem_error&) {  // nothing known about the disk: the client's failure stands
        }
        if (available && *available < still_to_copy) throw ImportFailure(space_message);
        throw;
    }
}

void sync_staged_files(const fs::path& folder, const std::vector<std::string>& names) {
    for (const auto& name : names) platform::File::open_read(folder / fs::u8path(name)).sync();
    platform::sync_directory(folder);
}

ImportResult import_clip(AdbBridge& adb, const std::string& remote_root, const std::string& name,
                         const fs::path& output, const fs::path& staging_root, const std::string& site_id,
                         const LogSink& log, const ClipSink& on_clip, ImportLinks* links) {
    const std::string remote = remote_root + "/" + name;
    check_cancelled(adb.cancel_event());
    report(on_clip, name, ClipState::discovering);
    // Every command the import sends names the device it reached, for the caller to judge.
    const auto look = [&](std::vector<RecordingLook> looks) {
        RecordingLooks answer = look_at_recordings(adb, remote_root, looks);
        if (links && links->serial) links->serial(answer.serial);
        return answer;
    };
    // Asked again although the work list looked at the recording: other recordings were copied since, and the
    // device may have gone on writing or failed this one in between. A look the previous import's last
    // command took serves, since no other device command came between it and this one.
    RecordingState state = links && links->before ? std::move(*links->before) : look({{name}}).states.at(0);
    const auto unfinished = [&] {
        say(log, "端末で録画の保存が完了していないため、この録画は取り込みませんでした。");
        report(on_clip, name, ClipState::incomplete);
        return ImportResult::incomplete;
    };
    if (!state.complete) return unfinished();
    WriteGuard guard;
    if (!state.metadata_signature.empty()) guard.signature = state.metadata_signature;
    const Json metadata = ensure_unit_id(adb, remote, site_id, state.require_metadata(), guard);
    // Writing the unit id here made metadata.json longer: the sizes the free-space test and the progress
    // use are asked again (a recording the work list labelled is written nothing here).
    if (!json_text::equal(metadata, state.require_metadata())) {
        state = look({{name}}).states.at(0);
        if (!state.complete) return unfinished();
    }
    const fs::path destination = output / metadata["unit_id"].get<std::string>();
    // The device hashes its files, tests again that the recording is finished and reads its metadata once
    // more, all in one command after the copy: the hashes are the device's bytes after the copy, and the
    // metadata read last is what the caller compares with the unit it expected. The same command looks at
    // the recording the caller imports next.
    const auto device_after = [&] {
        std::vector<RecordingLook> looks{{name, true}};
        if (links && links->next) looks.push_back({*links->next, false});
        RecordingLooks answer = look(looks);
        if (links) {
            links->metadata_after = answer.states.at(0).metadata;
            if (answer.states.size() > 1) links->next_state = std::move(answer.states.at(1));
        }
        return std::move(answer.states.at(0));
    };
    if (platform::exists_or_link(destination)) {
        say(log, "取り込み済みの録画を確認しています…");
        report(on_clip, name, ClipState::verifying, destination);
        const RecordingState after = device_after();
        verify_local(destination, *after.checksums, metadata, adb.cancel_event());
        if (!after.complete) throw ImportFailure(CHANGED_MESSAGE);
        report(on_clip, name, ClipState::ready, destination);
        return ImportResult::existing;
    }
    const auto& sizes = state.sizes;
    const std::uint64_t total = size_total(sizes);
    const std::string space_message =
        "PCの空き容量が足りません。管理者に空き容量を増やしてもらってから、もう一度「端末を再確認」を押してく"
        "ださい。"
        "必要な空き容量：" +
        gigabytes_text(total) + " GB + 256 MB";
    if (platform::free_space(output) < add_saturating(total, FREE_SPACE_MARGIN))
        throw ImportFailure(space_message);
    say(log, "録画を取り込んでいます…（" + gigabytes_text(total) + " GB）");
    report(on_clip, name, ClipState::importing, destination);

    const fs::path staging = create_staging_folder(staging_root, name);
    try {
        CopyMeter meter(total, [&](std::uint64_t done, std::uint64_t all) {
            if (!on_clip) return;
            ClipProgress progress;
            progress.name = name;
            progress.path = destination;
            progress.state = ClipState::importing;
            progress.bytes_done = done;
            progress.bytes_total = all;
            on_clip(progress);
        });
        // One client command copies the four files in order; each file's line is logged as its copy begins.
        std::size_t logged = 0;
        const auto log_started = [&](std::size_t started) {
            for (; logged < std::max<std::size_t>(started, 1) && logged < FILES.size(); ++logged)
                say(log, "録画データをコピーしています…（" + std::to_string(logged + 1) + "/4）");
        };
        check_cancelled(adb.cancel_event());
        log_started(1);
        meter.update(0, 0);
        std::vector<std::string> remotes;
        for (auto file : FILES) remotes.push_back(remote + "/" + std::string(file));
        pull_to_staging(adb, remotes, staging, total, space_message,
                        [&](std::uint64_t copied, std::size_t started) {
                            log_started(started);
                            meter.update(0, copied);
                        });
        log_started(FILES.size());
        meter.update(total, 0, true);
        say(log, "端末の録画と、PCにコピーしたデータが一致するか確認しています…");
        report(on_clip, name, ClipState::verifying, destination);
        bool complete_after = false;
        const auto [device, local_digests] = hash_alongside(
            staging, std::vector<std::string>(FILES.begin(), FILES.end()), adb.cancel_event(), [&] {
                const RecordingState after = device_after();
                complete_after = after.complete;
                return *after.checksums;
            });
        verify_local(staging, device, metadata, adb.cancel_event(), &local_digests);
        if (!complete_after) throw ImportFailure(CHANGED_MESSAGE);
        sync_staged_files(staging, std::vector<std::string>(FILES.begin(), FILES.end()));
        if (platform::exists_or_link(destination)) throw ImportFailure(RACE_MESSAGE);
        check_cancelled(adb.cancel_event());
        platform::rename_no_replace(staging, destination);
    } catch (...) {
        remove_tree_quietly(staging);
        throw;
    }
    platform::sync_directory(output);
    say(log, "録画をPCに保存しました。");
    report(on_clip, name, ClipState::ready, destination);
    return ImportResult::imported;
}

void recover_staging(const fs::path& staging_root) {
    // A staging folder this program made: a recording name ("rec-..." or "e2-" + date and time), "-" and
    // 8 characters of [a-z0-9_].
    const auto is_staging_name = [](std::string_view name) {
        static constexpr std::size_t CLIP_NAME = 24;
        const auto suffix_char = [](char c) { return chars::lower_alnum(c) || c == '_'; };
        if (name.size() > CLIP_NAME && is_clip_name(name.substr(0, CLIP_NAME))) {
            name.remove_prefix(CLIP_NAME);
        } else if (!chars::take(name, "e2-") || !chars::take_stamp(name, '_')) {
            return false;
        }
        return chars::take(name, "-") && chars::span_of(name, 8, 8, suffix_char);
    };
    for (const auto& entry : fs::directory_iterator(staging_root)) {
        const std::string entry_name = platform::path_to_utf8(entry.path().filename());
        if (!is_staging_name(entry_name)) continue;
        if (platform::is_link(entry.path()) || !entry.is_directory()) continue;
        fs::remove_all(entry.path());
    }
}

}  // namespace merovane
