#include "sync/device_operations.h"

#include <mutex>
#include <system_error>

#include "core/checksum.h"
#include "core/import_lock.h"
#include "core/local_files.h"
#include "core/recording.h"
#include "core/text.h"
#include "e2/deletion_requests.h"
#include "e2/recovery.h"
#include "e2/usb_device.h"
#include "platform/unicode.h"
#include "sync/device_discard.h"
#include "sync/local_cleanup.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

// Puts this call's cancel event on the source's bridge and the previous one back when the call ends by any
// path. Made only while the source's operation lock is held, so no session work sees the swap.
class CancelSwap {
  public:
    CancelSwap(AdbBridge& adb, const CancelEvent* event) : adb_(adb), previous_(adb.cancel_event()) {
        adb_.set_cancel_event(event);
    }
    ~CancelSwap() { adb_.set_cancel_event(previous_); }
    CancelSwap(const CancelSwap&) = delete;
    CancelSwap& operator=(const CancelSwap&) = delete;

  private:
    AdbBridge& adb_;
    const CancelEvent* previous_;
};

void check_serial(AdbBridge& adb, const std::string& serial, const char* message) {
    if (text::trim(adb.run({"get-serialno"})) != serial) throw ImportFailure(message);
}

}  // namespace

UploadCleanupResult cleanup_uploaded_recording(const DeviceSourceHandle& source,
                                               const SyncDriveReader& drive_reader,
                                               const std::function<void(const std::string&)>& log,
                                               const CancelEvent* cancel_event) {
    if (!source || !source->adb || !source->operation_lock) throw ImportFailure(SOURCE_UNKNOWN_MESSAGE);
    check_cancelled(cancel_event);
    std::lock_guard operation(*source->operation_lock);
    check_cancelled(cancel_event);
    AdbBridge& adb = *source->adb;
    CancelSwap swap(adb, cancel_event);
    auto lock = import_lock(source->lock_directory);
    check_serial(adb, source->serial, DEVICE_CHANGED_MESSAGE);
    // Both protocols ask Drive afresh through the same reader, again before every file they remove.
    const DriveRecordReader drive = [&](const std::string& unit_id) {
        return read_saved_recording(drive_reader, unit_id);
    };
    if (source->kind == SourceKind::e2_usb) {
        return e2::delete_uploaded_recording(adb, source->name, source->unit_id, source->site_id.value_or(""),
                                             drive);
    }
    return cleanup_recording(adb, source->root, source->name, source->unit_id, drive, log);
}

void discard_unapproved_recording(const DeviceSourceHandle& source, const fs::path& pc_folder,
                                  const CancelEvent* cancel_event) {
    if (!source || !source->adb || !source->operation_lock) throw ImportFailure(RECHECK_DEVICE_MESSAGE);
    check_cancelled(cancel_event);
    if (platform::path_to_utf8(pc_folder.filename()) != source->unit_id)
        throw ImportFailure(DISCARD_FOLDER_MESSAGE);
    std::lock_guard operation(*source->operation_lock);
    auto lock = import_lock(source->lock_directory);
    AdbBridge& adb = *source->adb;
    CancelSwap swap(adb, cancel_event);
    check_serial(adb, source->serial, LINK_CHANGED_MESSAGE);
    // The review copy goes once the device's files are gone and before the device's last trace of the
    // discard, so a lost answer to that last command cannot leave the copy behind with nothing on the device
    // to finish it. A copy that cannot be removed here stays for the caller, who removes it again and says so.
    const auto remove_copy = [&] {
        try {
            remove_uploaded_local_copy(pc_folder.parent_path(), source->unit_id);
        } catch (const ImportFailure&) {
        } catch (const std::system_error&) {
        }
    };
    if (source->kind == SourceKind::e2_usb) {
        e2::discard_imported_recording(adb, source->name, source->unit_id, source->site_id.value_or(""),
                                       pc_folder, remove_copy);
        return;
    }
    // The device copy goes only when byte-identical to the PC copy the user reviewed.
    validate_local_files(pc_folder);
    FileDigests expected;
    for (auto file : FILES) {
        const fs::path path = pc_folder / std::string(file);
        expected[std::string(file)] = {static_cast<std::int64_t>(fs::file_size(path)),
                                       checksum(path, cancel_event)};
    }
    discard_recording(adb, source->root, source->name, source->unit_id, expected, remove_copy);
}

void discard_problem_capture(const std::optional<DeviceTransport>& transport,
                             const std::optional<std::string>& root, const std::string& name,
                             const std::optional<fs::path>& recovery_folder,
                             const std::optional<FileDigests>& shown, const CancelEvent* cancel_event) {
    if (!transport || !root) throw ImportFailure(RECHECK_DEVICE_MESSAGE);
    const auto id = transport_number(*transport);
    if (!id) throw ImportFailure(RECHECK_DEVICE_MESSAGE);
    Adb adb = Adb::pinned(platform::utf8_to_path(transport->adb), *id, cancel_event);
    check_serial(adb, transport->serial, LINK_CHANGED_MESSAGE);
    if (*root == e2::ROOT) {
        if (!recovery_folder) throw ImportFailure(e2::REPORT_UNUSABLE_MESSAGE);
        e2::discard_recovered_problem(adb, name, *recovery_folder);
        return;
    }
    discard_problem_recording(adb, *root, name, shown);
}

}  // namespace merovane
