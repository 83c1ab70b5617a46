#include "e2/deletion_requests.h"

#include "core/checksum.h"
#include "core/local_files.h"
#include "core/recording.h"
#include "e2/deletion.h"
#include "e2/usb_device.h"
#include "e2/usb_recording.h"
#include "e2/usb_state.h"

namespace merovane::e2 {

namespace fs = std::filesystem;

namespace {

void require_safe_card(AdbBridge& adb) {
    const auto health = storage_health(adb);
    if (!health.safe_to_delete()) throw ImportFailure(health.message);
}

void require_same_unit(AdbBridge& adb, std::string_view name, std::string_view unit_id,
                       std::string_view site_id) {
    const auto described = describe(adb, name, site_id);
    if (!described || described->unit_id != unit_id) throw ImportFailure(NOT_SAME_UNIT_MESSAGE);
}

struct DeviceReading {
    SizeMap sizes;
    HashMap hashes;
};

// The device's SHA-256 of the fourteen native files and, after them in the same command, the folder's tree,
// its sizes and its description, which must describe `unit_id`: the one reading the comparison is made
// with. A folder that could not be hashed is described on its own, so that a recording that is gone or not
// whole is refused as not the unit, as when it is seen whole.
DeviceReading read_unit(AdbBridge& adb, std::string_view name, std::string_view unit_id,
                        std::string_view site_id) {
    RecordingState state;
    try {
        state = recording_state(adb, name, true, true);
    } catch (const ImportCancelled&) {
        throw;
    } catch (const ImportFailure&) {
        require_same_unit(adb, name, unit_id, site_id);
        throw;
    }
    const auto identity = described(state, name, site_id);
    if (!identity || identity->unit_id != unit_id) throw ImportFailure(NOT_SAME_UNIT_MESSAGE);
    return {native_sizes(*state.inspection), *state.checksums};
}

// Reads the device once more after the comparison: one device command with the hashes first, then the
// tree and sizes. It stays although each file's removal verifies that file again on the device: only two
// readings apart in time show the recording held still while it was compared, and a file that changes
// after the move to the pending name stops the removals half way, leaving a pending folder that no session
// can complete. A change seen here stops everything before the card is touched.
void require_unchanged(AdbBridge& adb, std::string_view name, const DeviceReading& first,
                       const char* changed) {
    const auto again = recording_state(adb, name, true);
    const auto& look = again.require_inspection();
    if (!look.complete() || native_sizes(look) != first.sizes || *again.checksums != first.hashes)
        throw ImportFailure(changed);
}

bool same_text(const Json& object, const char* key, std::string_view expected) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get<std::string>() == expected;
}

}  // namespace

std::string discard_imported_recording(AdbBridge& adb, std::string_view name, std::string_view unit_id,
                                       std::string_view site_id, const fs::path& pc_folder,
                                       const std::function<void()>& files_gone) {
    const CancelEvent* cancel = adb.cancel_event();
    check_cancelled(cancel);
    require_safe_card(adb);

    Json metadata;
    try {
        metadata = json_text::read_file_strict(pc_folder / "metadata.json", MAX_METADATA_BYTES);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(PC_UNREADABLE_MESSAGE);
    } catch (const fs::filesystem_error&) {
        throw ImportFailure(PC_UNREADABLE_MESSAGE);
    }
    validate_metadata(metadata);
    const auto source = metadata.find("source");
    if (pc_folder.filename().string() != unit_id || !same_text(metadata, "unit_id", unit_id) ||
        !same_text(metadata, "schema", "merovane.e2.raw.v1") || source == metadata.end() ||
        !source->is_object() || !same_text(*source, "recording_name", name)) {
        throw ImportFailure(PC_OTHER_MESSAGE);
    }
    validate_local_files(pc_folder, metadata);
    const DeviceReading device = read_unit(adb, name, unit_id, site_id);

    SizeMap pc_sizes;
    HashMap pc_hashes;
    for (auto native : NATIVE_FILES) {
        const std::string file(native);
        const fs::path local = pc_folder / fs::path(file);
        pc_sizes[file] = static_cast<std::int64_t>(fs::file_size(local));
        pc_hashes[file] = checksum(local, cancel);
    }
    if (pc_sizes != device.sizes || pc_hashes != device.hashes) throw ImportFailure(PC_DIFFERS_MESSAGE);
    require_unchanged(adb, name, device, DISCARD_CHANGED_MESSAGE);
    // The manifest names the unit, so that whichever session finishes an interrupted discard can also remove
    // the review copy the user asked to delete, and only that one.
    return detail::delete_verified_recording(adb, name, device.sizes, device.hashes, DISCARD_PREFIX,
                                             std::string(unit_id), {}, files_gone);
}

std::optional<std::string> drive_refusal(const std::optional<DriveRecording>& saved, std::string_view unit_id,
                                         const SizeMap& sizes, const HashMap& hashes) {
    if (!saved || saved->unit_id != unit_id || !saved->files.is_object()) return NO_DRIVE_RECORD_MESSAGE;
    for (auto file : LOCAL_FILES) {
        if (!saved->files.contains(std::string(file))) return DRIVE_FILE_MISSING_MESSAGE;
    }
    for (auto native : NATIVE_FILES) {
        const std::string file(native);
        const Json& entry = saved->files.at(file);
        const auto size = sizes.find(file);
        const auto hash = hashes.find(file);
        if (!entry.is_object() || size == sizes.end() || hash == hashes.end()) return DRIVE_DIFFERS_MESSAGE;
        const auto drive_size = entry.find("size");
        const bool same_size =
            drive_size != entry.end() && drive_size->is_number_integer() &&
            (drive_size->is_number_unsigned()
                 ? drive_size->get<std::uint64_t>() == static_cast<std::uint64_t>(size->second)
                 : drive_size->get<std::int64_t>() == size->second);
        if (!same_size || !same_text(entry, "sha256", hash->second)) return DRIVE_DIFFERS_MESSAGE;
    }
    return std::nullopt;
}

std::string delete_uploaded_recording(AdbBridge& adb, std::string_view name, std::string_view unit_id,
                                      std::string_view site_id, const DriveRecordReader& drive) {
    require_safe_card(adb);
    const auto saved = drive(std::string(unit_id));
    if (!saved || saved->unit_id != unit_id || !saved->files.is_object()) {
        throw ImportFailure(NO_DRIVE_RECORD_MESSAGE);
    }
    const DeviceReading device = read_unit(adb, name, unit_id, site_id);
    for (auto file : LOCAL_FILES) {
        if (!saved->files.contains(std::string(file))) throw ImportFailure(DRIVE_FILE_MISSING_MESSAGE);
    }
    if (const auto refusal = drive_refusal(saved, unit_id, device.sizes, device.hashes)) {
        throw ImportFailure(*refusal);
    }
    require_unchanged(adb, name, device, DELETE_CHANGED_MESSAGE);
    return detail::delete_verified_recording(adb, name, device.sizes, device.hashes, DELETE_PREFIX,
                                             std::string(unit_id), drive);
}

}  // namespace merovane::e2
