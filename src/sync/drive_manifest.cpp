/*
 * Turns one Drive record into a checked manifest and a digest standing for it. read_manifest gets
 * the record through the caller's reader, accepts it only when its identity, file set, ids, sizes
 * and hashes fit together, and passes the collected entries to manifest_digest. A check that fails
 * ends in drive_changed, so the caller sees one message whichever part was wrong.
 */
#include "sync/drive_manifest.h"

#include <set>

#include "core/checksum.h"
#include "core/json_text.h"
#include "core/recording.h"
#include "sync/device_folder.h"

namespace merovane {

namespace {

[[noreturn]] void drive_changed() {
    throw ImportFailure(device_cleanup::DRIVE_CHANGED);
}

// The reference points into `object`, so it is good only while the record it came from lives.
const std::string& text_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) drive_changed();
    return it->get_ref<const std::string&>();
}

}  // namespace

std::string manifest_digest(const std::string& folder_id, const std::map<std::string, ManifestFile>& files) {
    Json listed = Json::object();
    // A changed key or value form here gives another digest, and one already stored would no
    // longer match.
    for (const auto& [name, file] : files)
        listed[name] = Json{{"id", file.id}, {"sha256", file.sha256}, {"size", file.size}};
    return sha256_hex(json_text::canonical_ascii(Json{{"files", listed}, {"folder_id", folder_id}}));
}

DriveManifest read_manifest(const DriveRecordReader& drive_reader, const std::string& unit_id) {
    const std::optional<DriveRecording> record = drive_reader(unit_id);
    if (!record || record->unit_id != unit_id) drive_changed();
    if (!is_drive_id(record->folder_id) || record->name != unit_id) drive_changed();
    const Json& files = record->files;
    // Equal counts, plus finding each FILES name below, rule out an extra entry.
    if (!files.is_object() || files.size() != FILES.size()) drive_changed();
    DriveManifest manifest;
    manifest.folder_id = record->folder_id;
    // Seeded with the folder id, so a file id repeating it or an earlier file's id fails the
    // insert.
    std::set<std::string> ids{record->folder_id};
    FileDigests digests;
    for (auto file : FILES) {
        const auto entry = files.find(std::string(file));
        if (entry == files.end() || !entry->is_object()) drive_changed();
        const std::string& id = text_member(*entry, "id");
        const std::string& sha256 = text_member(*entry, "sha256");
        const auto size = entry->find("size");
        // nlohmann keeps booleans apart from integers; an unsigned value beyond int64 is no size either.
        if (!is_drive_id(id) || !ids.insert(id).second || size == entry->end() ||
            !size->is_number_integer() ||
            (size->is_number_unsigned() && size->get<std::uint64_t>() > INT64_MAX) ||
            size->get<std::int64_t>() <= 0 || !is_hash(sha256)) {
            drive_changed();
        }
        manifest.files[std::string(file)] = ManifestFile{id, size->get<std::int64_t>(), sha256};
        digests[std::string(file)] = FileDigest{size->get<std::int64_t>(), sha256};
    }
    try {
        if (unit_files_sha256(unit_id, digests) != record->files_sha256) drive_changed();
    } catch (const ImportCancelled&) {
        // Caught ahead of ImportFailure, which would otherwise turn a cancellation into a
        // changed-Drive message.
        throw;
    } catch (const ImportFailure&) {
        drive_changed();
    }
    manifest.digest = manifest_digest(manifest.folder_id, manifest.files);
    return manifest;
}

}  // namespace merovane
