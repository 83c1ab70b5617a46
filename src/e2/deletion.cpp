#include "e2/deletion.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/text.h"
#include "e2/deletion_commands.h"
#include "e2/deletion_requests.h"
#include "e2/e2_recording.h"
#include "e2/usb_device.h"
#include "e2/usb_recording.h"

namespace merovane::e2 {

namespace {

bool is_native_file(std::string_view path) {
    return std::find(NATIVE_FILES.begin(), NATIVE_FILES.end(), path) != NATIVE_FILES.end();
}

bool is_native_folder(std::string_view path) {
    return std::find(NATIVE_FOLDERS.begin(), NATIVE_FOLDERS.end(), path) != NATIVE_FOLDERS.end();
}

// Runs a command that changes the card; unless it printed exactly `marker`, fails with `message`.
void run_marked(AdbBridge& adb, const std::string& command, std::chrono::seconds timeout,
                std::string_view marker, const char* message) {
    if (adb.shell(command, timeout) != marker) throw ImportFailure(message);
}

// The relative paths of one pending-folder listing; a line outside the folder or a repeated one is refused.
std::vector<std::string> pending_lines(AdbBridge& adb, const std::string& pending,
                                       std::string_view selection) {
    const std::string prefix = pending + "/";
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto& line : text::split_lines(adb.shell(commands::list_pending(pending, selection)))) {
        if (!line.starts_with(prefix)) throw ImportFailure(PENDING_UNKNOWN_MESSAGE);
        std::string relative = line.substr(prefix.size());
        if (!seen.insert(relative).second) throw ImportFailure(PENDING_UNKNOWN_MESSAGE);
        paths.push_back(std::move(relative));
    }
    return paths;
}

// For a "delete", why Drive, asked now, does not hold exactly the manifest's bytes under the unit it names
// (`refused`, when given, stands for the refusal's own message); nothing when it does, and always nothing for
// the other kinds, whose proof was the PC copy. A failure of the reader keeps the recording with the reader's
// message; a cancellation passes through.
std::optional<std::string> drive_keeps(const DeletionName& name, const ManifestContent& content,
                                       const DriveRecordReader& drive, const char* refused = nullptr) {
    if (name.kind != "delete") return std::nullopt;
    if (!content.unit_id || !drive) return NO_DRIVE_RECORD_MESSAGE;
    try {
        const auto refusal =
            drive_refusal(drive(*content.unit_id), *content.unit_id, content.sizes, content.hashes);
        if (refusal && refused) return refused;
        return refusal;
    } catch (const ImportCancelled&) {
        throw;
    } catch (const ImportFailure& failure) {
        return failure.message();
    }
}

// Removes what is left of one pending folder, each file only when the manifest names it with its present
// size and SHA-256, then (after `on_finished` heard it) the folders and the manifest. False when Drive keeps a
// "delete" for now.
bool complete_pending(AdbBridge& adb, const DeletionName& name, const DriveRecordReader& drive,
                      const KeptSink& on_kept, const FinishedSink& on_finished) {
    const std::string pending = pending_path(name.kind, name.recording_name, name.digest);
    const std::string manifest = manifest_path(name.kind, name.recording_name, name.digest);
    auto content = detail::read_manifest(adb, manifest, name.kind, name.recording_name, name.digest);
    if (const auto kept = drive_keeps(name, content, drive)) {
        if (on_kept) on_kept(*kept);
        return false;
    }
    const auto& sizes = content.sizes;
    const auto& hashes = content.hashes;

    if (!pending_lines(adb, pending, "-type l").empty()) throw ImportFailure(PENDING_UNKNOWN_MESSAGE);
    for (const auto& entry : pending_lines(adb, pending, "-mindepth 1")) {
        if (!is_native_file(entry) && !is_native_folder(entry)) throw ImportFailure(PENDING_UNKNOWN_MESSAGE);
    }
    const auto files = pending_lines(adb, pending, "-type f");
    for (const auto& file : files) {
        if (!is_native_file(file)) throw ImportFailure(PENDING_UNKNOWN_MESSAGE);
    }
    for (const auto& file : files) {
        check_cancelled(adb.cancel_event());
        if (!sizes.contains(file)) throw ImportFailure(PENDING_GREW_MESSAGE);
        // Drive may lose or change its copy while the earlier files go: the rest then stays on the card.
        if (const auto kept = drive_keeps(name, content, drive, DRIVE_LOST_MESSAGE)) {
            if (on_kept) on_kept(*kept);
            return false;
        }
        run_marked(adb, commands::remove_if_verified(pending + "/" + file, sizes.at(file), hashes.at(file)),
                   commands::REMOVE_TIMEOUT, "removed", PENDING_CHANGED_MESSAGE);
    }
    if (on_finished) on_finished(FinishedDeletion{name, content});
    run_marked(adb, commands::finish(pending, manifest), commands::FINISH_TIMEOUT, "finished",
               FINISH_MESSAGE);
    return true;
}

}  // namespace

namespace detail {

std::string delete_verified_recording(AdbBridge& adb, std::string_view name, const SizeMap& sizes,
                                      const HashMap& hashes, std::string_view prefix,
                                      const std::optional<std::string>& unit_id,
                                      const DriveRecordReader& drive, const std::function<void()>& files_gone) {
    const std::string recording = remote(name);
    if (hashes.size() != sizes.size())
        throw std::invalid_argument("size and hash maps must name the same files");
    const std::string kind = kind_of_prefix(prefix);
    if (kind == "delete" && (!unit_id || !drive))
        throw std::invalid_argument("a delete names its unit and a Drive reader");
    // A "delete" goes on only while Drive, asked now, holds exactly these bytes; a failure of the reader
    // stops it like a refusal.
    auto expect_drive = [&](const char* refused) {
        if (kind != "delete") return;
        if (const auto refusal = drive_refusal(drive(*unit_id), *unit_id, sizes, hashes))
            throw ImportFailure(refused ? std::string(refused) : *refusal);
    };
    const std::string digest = manifest_digest(sizes, hashes);
    const std::string pending = pending_path(kind, name, digest);
    const std::string manifest = manifest_path(kind, name, digest);
    const std::string payload = manifest_payload(kind, name, sizes, hashes, unit_id);

    expect_drive(nullptr);
    run_marked(adb, commands::rename_recording(recording, pending, manifest, payload),
               commands::RENAME_TIMEOUT, "renamed", RENAME_MESSAGE);
    for (auto file : NATIVE_FILES) {
        const auto size = sizes.find(std::string(file));
        if (size == sizes.end()) continue;
        check_cancelled(adb.cancel_event());
        expect_drive(DRIVE_LOST_MESSAGE);
        run_marked(
            adb,
            commands::remove_if_verified(pending + "/" + size->first, size->second, hashes.at(size->first)),
            commands::REMOVE_TIMEOUT, "removed", REMOVAL_STOPPED_MESSAGE);
    }
    if (files_gone) files_gone();
    run_marked(adb, commands::finish(pending, manifest), commands::FINISH_TIMEOUT, "finished",
               FINISH_MESSAGE);
    return "deleted";
}

}  // namespace detail

std::vector<std::string> card_entries(AdbBridge& adb) {
    return text::split_lines(adb.shell(commands::list_card()));
}

int finish_pending_deletions(AdbBridge& adb, const DriveRecordReader& drive, const KeptSink& on_kept,
                             const std::function<bool(const DeletionName&)>& accept,
                             const FinishedSink& on_finished) {
    std::set<std::string> moved;
    return finish_pending_deletions(adb, card_entries(adb), moved, drive, on_kept, accept, on_finished);
}

int finish_pending_deletions(AdbBridge& adb, const std::vector<std::string>& card_entries,
                             std::set<std::string>& moved, const DriveRecordReader& drive,
                             const KeptSink& on_kept, const std::function<bool(const DeletionName&)>& accept,
                             const FinishedSink& on_finished) {
    const std::set<std::string> entries(card_entries.begin(), card_entries.end());

    // Manifests first: a durable manifest whose recording was never moved is moved now, so that the pending
    // pass below finds it like any other.
    std::set<std::string> pending_names;
    for (const auto& entry : entries) {
        const auto name = parse_pending_name(entry);
        if (name && (!accept || accept(*name))) pending_names.insert(entry);
    }
    for (const auto& entry : entries) {
        const auto name = parse_manifest_name(entry);
        if (!name || (accept && !accept(*name))) continue;
        check_cancelled(adb.cancel_event());
        const std::string path = std::string(ROOT) + "/" + entry;
        if (name->temporary) {
            // The rename command stopped before the manifest was durable: the recording was never moved.
            run_marked(adb, commands::remove_marker(path), commands::MARKER_REMOVAL_TIMEOUT, "removed",
                       MANIFEST_MESSAGE);
            continue;
        }
        const auto content = detail::read_manifest(adb, path, name->kind, name->recording_name, name->digest);
        const std::string source = detail::remote(name->recording_name);
        const std::string pending = pending_path(name->kind, name->recording_name, name->digest);
        std::string state = adb.shell(commands::folder_state(source, pending));
        // Without its marker the answer was cut short: it cannot tell where the recording is.
        if (!state.ends_with(commands::FOLDER_STATE_MARKER)) throw ImportFailure(MANIFEST_MESSAGE);
        state.resize(state.size() - commands::FOLDER_STATE_MARKER.size());
        if (state == "source") {
            // Still listed: it is moved out of the list only once Drive shows it holds these bytes.
            if (const auto kept = drive_keeps(*name, content, drive)) {
                if (on_kept) on_kept(*kept);
                continue;
            }
            run_marked(adb, commands::resume_rename(source, pending), commands::RENAME_TIMEOUT, "renamed",
                       RESUME_RENAME_MESSAGE);
            moved.insert(name->recording_name);
            pending_names.insert(pending.substr(ROOT.size() + 1));
        } else if (state == "pending") {
            // Completed below.
        } else if (state.empty()) {
            // The finish command stopped between the folder and the manifest: the recording is gone already.
            if (on_finished) on_finished(FinishedDeletion{*name, content});
            run_marked(adb, commands::remove_marker(path), commands::MARKER_REMOVAL_TIMEOUT, "removed",
                       LEFTOVER_MESSAGE);
        } else if (state == "sourcepending") {
            throw ImportFailure(AMBIGUOUS_MESSAGE);
        } else {
            // An answer that is none of the four cannot be trusted to tell where the recording is.
            throw ImportFailure(MANIFEST_MESSAGE);
        }
    }

    int completed = 0;
    for (const auto& entry : pending_names) {
        check_cancelled(adb.cancel_event());
        const auto name = *parse_pending_name(entry);
        if (complete_pending(adb, name, drive, on_kept, on_finished)) ++completed;
    }
    return completed;
}

}  // namespace merovane::e2
