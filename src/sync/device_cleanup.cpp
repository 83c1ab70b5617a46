/*
 * Deletes a recording from the connected device once its files match a manifest read from Drive,
 * and finds deletions left half done. cleanup_recording reads the manifest, lets verify_files
 * compare the folder with it, renames the folder to a pending name, flushes, and then deletes file
 * by file. The snapshot returned by verify_files is the running expectation: the folder is
 * compared with it before the rename and before every deletion, and it shrinks as files go.
 * discover_pending turns leftover pending names into entries whose name and unit id can be passed
 * to cleanup_recording to continue.
 */
#include "sync/device_cleanup.h"

#include <algorithm>
#include <optional>

#include "core/recording.h"

namespace merovane {

namespace {

using device_cleanup::CHANGED;
using device_cleanup::DRIVE_CHANGED;
using device_cleanup::INVALID;

// The names of `before` in deletion order: auxiliary files first, then the payload with metadata.json last,
// so a folder that still holds any file still holds the metadata naming its unit.
std::vector<std::string> deletion_order(const Snapshot& before) {
    // Names already gone are skipped, so a resumed retirement deletes only what is left.
    std::vector<std::string> order;
    for (auto file : AUXILIARY_FILES) {
        if (before.contains(std::string(file))) order.emplace_back(file);
    }
    for (auto file : FILES) {
        if (before.contains(std::string(file))) order.emplace_back(file);
    }
    return order;
}

void expect_same_manifest(const DriveRecordReader& drive_reader, const std::string& unit_id,
                          const std::string& digest) {
    if (read_manifest(drive_reader, unit_id).digest != digest) throw ImportFailure(DRIVE_CHANGED);
}

}  // namespace

std::vector<PendingClip> discover_pending(AdbBridge& adb, const std::string& root) {
    validate_root(root);
    return discover_pending(adb, root, root_listing(adb, root));
}

std::vector<PendingClip> discover_pending(AdbBridge& adb, const std::string& root,
                                          const RootListing& listing) {
    validate_root(root);
    std::vector<PendingClip> pending;
    for (const auto& name : listing.names) {  // a std::set: ascending
        if (!name.starts_with(PENDING_PREFIX)) continue;
        const auto parsed = parse_pending_retirement(name);
        // One bad name discards the entries gathered so far, so no partial list reaches the
        // caller.
        if (!parsed || !is_unit_id(parsed->unit_id)) throw ImportFailure(INVALID);
        check_folder(adb, root, root + "/" + name);
        pending.push_back(PendingClip{name, parsed->original_name, parsed->unit_id, parsed->manifest_digest});
    }
    return pending;
}

// Two equal snapshots bracket the checksum run, which ties the sums to the files described by the
// returned snapshot. With `complete` false, missing payload files are accepted: a folder holding
// only a matching metadata.json passes, and an empty one skips the metadata and checksum steps.
Snapshot verify_files(AdbBridge& adb, const std::string& root, const std::string& remote,
                      const std::string& unit_id, const DriveManifest& manifest, bool complete) {
    const Snapshot first = snapshot(adb, root, remote);
    std::vector<std::string> present;
    for (auto file : FILES) {
        if (first.contains(std::string(file))) present.emplace_back(file);
    }
    if (complete && present.size() != FILES.size()) throw ImportFailure(INVALID);
    if (first.contains("metadata.json")) {
        check_pinned(adb);
        const Json metadata = adb.metadata(remote);
        const auto unit = metadata.find("unit_id");
        if (unit == metadata.end() || !unit->is_string() || unit->get<std::string>() != unit_id)
            throw ImportFailure(INVALID);
    }
    // Sizes come from the snapshot already in hand, so a mismatch is found before the device has
    // to hash anything.
    for (const auto& file : present) {
        if (first.at(file).size != manifest.files.at(file).size) throw ImportFailure(DRIVE_CHANGED);
    }
    if (!present.empty()) {
        check_pinned(adb);
        const auto values = adb.checksums(remote, present);
        for (const auto& file : present) {
            if (values.at(file) != manifest.files.at(file).sha256) throw ImportFailure(DRIVE_CHANGED);
        }
    }
    expect_snapshot(snapshot(adb, root, remote), first, CHANGED);
    return first;
}

CleanupResult cleanup_recording(AdbBridge& adb, const std::string& root, const std::string& name,
                                const std::string& expected_unit_id, const DriveRecordReader& drive_reader,
                                const CleanupLog& log, const CleanupObserver& on_progress) {
    validate_root(root);
    if (!is_unit_id(expected_unit_id)) throw ImportFailure(INVALID);
    std::string original_name;
    std::optional<std::string> expected_digest;
    // The pending form is tried first. It brings its own digest, and for the rest of the function
    // a set expected_digest means that a retirement is being resumed.
    if (const auto pending = parse_pending_retirement(name)) {
        if (pending->unit_id != expected_unit_id) throw ImportFailure(INVALID);
        original_name = pending->original_name;
        expected_digest = pending->manifest_digest;
    } else if (is_clip_name(name)) {
        original_name = name;
    } else {
        throw ImportFailure(INVALID);
    }
    const std::string& unit_id = expected_unit_id;
    auto report = [&](const char* state, const std::string& error = {}) {
        if (on_progress) on_progress(CleanupProgress{original_name, unit_id, state, error});
    };

    try {
        check_pinned(adb);
        report("verifying");
        std::string current = root + "/" + name;

        const DriveManifest manifest = read_manifest(drive_reader, unit_id);
        // Files may already have been deleted against the digest in the folder name, so a resumed
        // retirement accepts no other manifest.
        if (expected_digest && manifest.digest != *expected_digest) throw ImportFailure(DRIVE_CHANGED);

        // A first run needs the full payload; a resumed one may lack the files it already deleted.
        Snapshot before = verify_files(adb, root, current, unit_id, manifest, !expected_digest);

        check_pinned(adb);
        expect_same_manifest(drive_reader, unit_id, manifest.digest);
        expect_snapshot(snapshot(adb, root, current), before, CHANGED);

        if (!expected_digest) {
            // The name carries what a later session needs: parse_pending_retirement gets the
            // original name, unit id and digest back from it. Its length is checked before the
            // rename, so an overlong name fails with the folder still under its old name.
            const std::string pending_name =
                std::string(PENDING_PREFIX) + original_name + "-" + unit_id + "-" + manifest.digest;
            if (pending_name.size() > MAX_DEVICE_NAME) throw ImportFailure(INVALID);
            const std::string target = root + "/" + pending_name;
            device_shell_marked(adb, rename_command(root, current, target, true), "renamed");
            current = target;
        }
        // The rename must be on storage before the first file goes, or a power cut could bring back a
        // recording folder with files missing.
        device_shell_marked(adb, sync_command(root, current), "synced", SYNC_TIMEOUT);

        // The snapshot taken under the old name must also hold under the new one, which shows that
        // the renamed folder is the one verified.
        expect_snapshot(snapshot(adb, root, current), before, CHANGED);
        check_pinned(adb);
        expect_same_manifest(drive_reader, unit_id, manifest.digest);

        report("deleting");
        for (const auto& file : deletion_order(before)) {
            expect_snapshot(snapshot(adb, root, current), before, CHANGED);
            // Drive is asked again before every file: a copy changed or removed there while the earlier files
            // went must stop the retirement while the device still holds the rest.
            expect_same_manifest(drive_reader, unit_id, manifest.digest);
            delete_signed_file(adb, root, current, file, before.at(file));
            // The expectation shrinks in step with the folder: with files A, B and C, once A is
            // deleted the next pass expects exactly B and C.
            before.erase(file);
        }
        // A file that appeared meanwhile stops the run here, before the folder itself is removed.
        expect_snapshot(snapshot(adb, root, current), Snapshot{}, CHANGED);
        device_shell_marked(adb, rmdir_command(root, current), "finished");

        report("deleted");
        if (log) log(RETIRED_MESSAGE);
        return CleanupResult{original_name, unit_id};
    } catch (const ImportCancelled&) {
        report("cancelled", device_cleanup::CANCELLED);
        throw ImportCancelled(device_cleanup::CANCELLED);
    } catch (const ImportFailure& failure) {
        report("error", failure.message());
        throw;
    } catch (const std::exception&) {
        // Other exceptions, such as std::out_of_range from an at() lookup, are turned into
        // INVALID, so the caller handles them like any other ImportFailure.
        report("error", INVALID);
        throw ImportFailure(INVALID);
    }
}

}  // namespace merovane
