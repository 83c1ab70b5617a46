#include "sync/device_discard.h"

#include <algorithm>

#include "sync/problem_record.h"

namespace merovane {

namespace {

using device_cleanup::CHANGED;
using device_cleanup::INVALID;

void expect_metadata_unit(AdbBridge& adb, const std::string& remote, const std::string& unit_id) {
    check_pinned(adb);
    const Json metadata = adb.metadata(remote);
    const auto unit = metadata.find("unit_id");
    if (unit == metadata.end() || !unit->is_string() || unit->get<std::string>() != unit_id)
        throw ImportFailure(INVALID);
}

// Cancellations carry the deletion's own words; anything that is not an ImportFailure is a state outside the
// protocol.
template <typename Body>
void with_discard_errors(Body&& body) {
    try {
        body();
    } catch (const ImportCancelled&) {
        throw ImportCancelled(device_cleanup::CANCELLED);
    } catch (const ImportFailure&) {
        throw;
    } catch (const std::exception&) {
        throw ImportFailure(INVALID);
    }
}

// The snapshot of a folder the glasses have finished saving: the four payload files, none of them empty, and
// neither "failure.json" nor a ".partial" file (the same rule the session lists recordings by).
bool finished_recording(const Snapshot& seen) {
    for (auto file : FILES) {
        const auto found = seen.find(std::string(file));
        if (found == seen.end() || found->second.size <= 0) return false;
    }
    for (const auto& [name, signature] : seen) {
        if (name == "failure.json" || name.ends_with(".partial")) return false;
    }
    return true;
}

void restore_problem(AdbBridge& adb, const std::string& root, const std::string& remote,
                     const std::string& original_name) {
    device_shell_marked(adb, rename_command(root, remote, root + "/" + original_name, false), "renamed");
}

// Finishes a discard whose folder carries the pending problem name. The glasses may finish saving a recording
// between the look that found it unfinished and its move, or before an earlier program's move that a cut
// interrupted: a complete recording is never thrown away as an unfinished one. Nor are bytes nobody was
// shown: the folder's files are hashed after the move, between two equal snapshots, and must be exactly the
// record (its digest when the record only survives in the name); each delete then checks the file's signature
// from those snapshots. Anything else puts the folder back under its own name, so the next listing shows what
// is there now. A deletion never makes a folder look finished (it takes a payload file first), so only the
// glasses can have.
void finish_problem_discard(AdbBridge& adb, const std::string& root, const std::string& remote,
                            const std::string& original_name, const std::optional<FileDigests>& record,
                            const std::optional<std::string>& record_digest) {
    const Snapshot moved = snapshot(adb, root, remote, problem_files());
    if (finished_recording(moved)) {
        restore_problem(adb, root, remote, original_name);
        throw ImportFailure(PROBLEM_NOW_COMPLETE);
    }
    const FileDigests now = problem_record(adb, root, remote);
    const bool same = record ? now == *record : record_digest && problem_record_digest(now) == *record_digest;
    if (!same) {
        restore_problem(adb, root, remote, original_name);
        throw ImportFailure(PROBLEM_CHANGED);
    }
    delete_marked_recording(adb, root, remote, problem_files(), std::nullopt, moved, true);
}

std::string pending_path(const std::string& root, std::string_view prefix, const std::string& rest) {
    const std::string name = std::string(prefix) + rest;
    if (name.size() > MAX_DEVICE_NAME) throw ImportFailure(INVALID);
    return root + "/" + name;
}

}  // namespace

void delete_marked_recording(AdbBridge& adb, const std::string& root, const std::string& remote,
                             const std::vector<std::string>& allowed,
                             const std::optional<std::string>& unit_id,
                             const std::optional<Snapshot>& verified, bool payload_first,
                             const std::function<void()>& files_gone) {
    device_shell_marked(adb, sync_command(root, remote), "synced", SYNC_TIMEOUT);
    Snapshot before = snapshot(adb, root, remote, allowed);
    if (verified) expect_snapshot(before, *verified, CHANGED);
    if (unit_id && before.contains("metadata.json")) expect_metadata_unit(adb, remote, *unit_id);
    std::vector<std::pair<std::string, FileSignature>> order(before.begin(), before.end());  // by name
    if (payload_first) {
        std::stable_partition(order.begin(), order.end(), [](const auto& entry) {
            return std::find(FILES.begin(), FILES.end(), entry.first) != FILES.end();
        });
    }
    for (const auto& [file, signature] : order) {
        expect_snapshot(snapshot(adb, root, remote, allowed), before, CHANGED);
        delete_signed_file(adb, root, remote, file, signature);
        before.erase(file);
    }
    expect_snapshot(snapshot(adb, root, remote, allowed), Snapshot{}, CHANGED);
    if (files_gone) files_gone();
    device_shell_marked(adb, rmdir_command(root, remote), "finished");
}

void discard_recording(AdbBridge& adb, const std::string& root, const std::string& name,
                       const std::string& unit_id, const std::optional<FileDigests>& expected,
                       const std::function<void()>& files_gone) {
    with_discard_errors([&] {
        validate_root(root);
        check_pinned(adb);
        std::string remote;
        std::optional<Snapshot> verified;
        if (const auto pending = parse_pending_discard(name)) {
            if (pending->unit_id != unit_id || expected) throw ImportFailure(INVALID);
            remote = root + "/" + name;
        } else if (is_clip_name(name) && is_unit_id(unit_id) && expected) {
            if (expected->size() != FILES.size()) throw ImportFailure(INVALID);
            for (auto file : FILES) {
                if (!expected->contains(std::string(file))) throw ImportFailure(INVALID);
            }
            const std::string source = root + "/" + name;
            const Snapshot first = snapshot(adb, root, source);
            for (auto file : FILES) {
                if (!first.contains(std::string(file))) throw ImportFailure(INVALID);
            }
            expect_metadata_unit(adb, source, unit_id);
            check_pinned(adb);
            const auto values = adb.checksums(source);
            for (auto file : FILES) {
                const std::string key(file);
                if (first.at(key).size != expected->at(key).size ||
                    values.at(key) != expected->at(key).sha256)
                    throw ImportFailure(CHANGED);
            }
            expect_snapshot(snapshot(adb, root, source), first, CHANGED);
            remote = pending_path(root, DISCARD_PREFIX, name + "-" + unit_id);
            device_shell_marked(adb, rename_command(root, source, remote, false), "renamed");
            verified = first;
        } else {
            throw ImportFailure(INVALID);
        }
        delete_marked_recording(adb, root, remote, known_files(), unit_id, verified, false, files_gone);
    });
}

void discard_problem_recording(AdbBridge& adb, const std::string& root, const std::string& name,
                               const std::optional<FileDigests>& shown) {
    with_discard_errors([&] {
        validate_root(root);
        check_pinned(adb);
        if (const auto pending = parse_pending_problem_discard(name)) {
            if (shown) throw ImportFailure(INVALID);
            finish_problem_discard(adb, root, root + "/" + name, pending->original_name, std::nullopt,
                                   pending->record_digest);
            return;
        }
        if (!is_clip_name(name)) throw ImportFailure(INVALID);
        // A row listed without a record shows nothing the person could have decided on.
        if (!shown) throw ImportFailure(PROBLEM_CHANGED);
        const std::string source = root + "/" + name;
        // Listed as unfinished, but the glasses may have finished saving since: refused before the move.
        if (finished_recording(snapshot(adb, root, source, problem_files())))
            throw ImportFailure(PROBLEM_NOW_COMPLETE);
        const std::string digest = problem_record_digest(*shown);
        const std::string remote = pending_path(root, PROBLEM_DISCARD_PREFIX, name + "-" + digest);
        device_shell_marked(adb, rename_command(root, source, remote, false), "renamed");
        finish_problem_discard(adb, root, remote, name, shown, digest);
    });
}

std::vector<PendingDiscard> discover_pending_discards(AdbBridge& adb, const std::string& root) {
    std::optional<RootListing> listing;
    with_discard_errors([&] { listing = root_listing(adb, root); });
    return discover_pending_discards(adb, root, *listing);
}

std::vector<PendingDiscard> discover_pending_discards(AdbBridge& adb, const std::string& root,
                                                      const RootListing& listing) {
    std::vector<PendingDiscard> found;
    with_discard_errors([&] {
        validate_root(root);
        for (const auto& name : listing.names) {
            if (!name.starts_with(DISCARD_PREFIX) || name.starts_with(PROBLEM_DISCARD_PREFIX)) continue;
            const auto parsed = parse_pending_discard(name);
            if (!parsed || !is_unit_id(parsed->unit_id)) throw ImportFailure(INVALID);
            check_folder(adb, root, root + "/" + name);
            found.push_back(PendingDiscard{name, parsed->original_name, parsed->unit_id});
        }
    });
    return found;
}

std::vector<PendingProblemDiscard> discover_pending_problem_discards(AdbBridge& adb,
                                                                     const std::string& root) {
    std::optional<RootListing> listing;
    with_discard_errors([&] { listing = root_listing(adb, root); });
    return discover_pending_problem_discards(adb, root, *listing);
}

std::vector<PendingProblemDiscard> discover_pending_problem_discards(AdbBridge& adb, const std::string& root,
                                                                     const RootListing& listing) {
    std::vector<PendingProblemDiscard> found;
    with_discard_errors([&] {
        validate_root(root);
        for (const auto& name : listing.names) {
            if (!name.starts_with(PROBLEM_DISCARD_PREFIX)) continue;
            const auto parsed = parse_pending_problem_discard(name);
            if (!parsed) throw ImportFailure(INVALID);
            check_folder(adb, root, root + "/" + name);
            found.push_back(PendingProblemDiscard{name, parsed->original_name});
        }
    });
    return found;
}

}  // namespace merovane
