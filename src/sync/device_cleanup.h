// Retirement of Darida originals after upload: a recording is deleted on the glasses only against a Drive
// manifest read afresh at the moment of deletion, only file by file, and only files whose bytes were verified
// on the device against that manifest. Before the first file goes, the folder is renamed to a hidden pending
// name carrying the unit id and the manifest digest, and the rename is flushed; any PC that connects the
// device later finds the pending folder and finishes it against a manifest with the same digest. An
// interruption at any point leaves the untouched recording or such a pending folder. Runs on its caller's
// thread under the caller's operation and import locks; takes no lock itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/adb.h"
#include "sync/device_folder.h"
#include "sync/drive_manifest.h"

namespace merovane {

struct PendingClip {
    std::string name;  // the pending folder name
    std::string original_name;
    std::string unit_id;
    std::string manifest_digest;
    bool operator==(const PendingClip&) const = default;
};

struct CleanupResult {
    std::string name;  // the original recording name
    std::string unit_id;
};

struct CleanupProgress {
    std::string name;  // the original recording name
    std::string unit_id;
    std::string state;  // "verifying", "deleting", "deleted", "cancelled", "error"
    std::string error;
    bool operator==(const CleanupProgress&) const = default;
};

using CleanupLog = std::function<void(const std::string&)>;
using CleanupObserver = std::function<void(const CleanupProgress&)>;

inline constexpr const char* RETIRED_MESSAGE = "Driveへの保存を確認し、端末から録画を削除しました。";

// The pending retirements under the root, ascending by name; an absent root has none. A name with the pending
// prefix that does not parse, or whose folder is not a real directory, fails the whole discovery (INVALID or
// the communication message), which stops the session before any work.
std::vector<PendingClip> discover_pending(AdbBridge& adb, const std::string& root);
// The same from a listing of the root already read (each pending folder's own guard is still run).
std::vector<PendingClip> discover_pending(AdbBridge& adb, const std::string& root,
                                          const RootListing& listing);

// Verifies the present payload files of `remote` against the manifest: the folder holds only known files (all
// four payload files when `complete`), its metadata.json, while present, names the unit, sizes and device
// SHA-256 values equal the manifest's, and the folder did not change meanwhile. Returns the snapshot.
Snapshot verify_files(AdbBridge& adb, const std::string& root, const std::string& remote,
                      const std::string& unit_id, const DriveManifest& manifest, bool complete);

// Retires one recording (`name` a recording name) or finishes a pending retirement (`name` a pending name).
// Raises ImportFailure (device_cleanup messages, the communication messages of the bridge) or ImportCancelled
// with device_cleanup::CANCELLED; every failure leaves the remaining files on the device.
CleanupResult cleanup_recording(AdbBridge& adb, const std::string& root, const std::string& name,
                                const std::string& expected_unit_id, const DriveRecordReader& drive_reader,
                                const CleanupLog& log = {}, const CleanupObserver& on_progress = {});

}  // namespace merovane
