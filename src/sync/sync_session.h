// One device sync session: pins the one USB device, finishes what an earlier cut left half done on it,
// imports every finished recording of the site with verification, retires the device originals and PC copies
// that Drive holds (each against a fresh Drive lookup), and registers every imported recording as a device
// source for the later approval, upload and discard steps. Works offline: when Drive cannot be read,
// importing goes on and nothing is deleted. Nothing on a device is ever deleted without a Drive lookup made
// for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/adb.h"
#include "core/clip_progress.h"
#include "core/errors.h"
#include "core/output_folder.h"
#include "service/drive.h"

namespace merovane {

// The three texts that name one pinned USB device.
struct DeviceTransport {
    std::string adb;           // the ADB client's executable path
    std::string transport_id;  // decimal
    std::string serial;

    bool operator==(const DeviceTransport&) const = default;
};

enum class SourceKind { darida, e2_usb };

// One recording imported or re-verified in a session, with the device it came from. The bridge and the
// operation lock are shared by all sources of one session; every later operation on a source runs inside its
// operation lock, so it never interleaves with device work of the session that is still running.
struct DeviceSource {
    std::shared_ptr<AdbBridge> adb;
    std::string serial;
    std::string root;
    std::string name;
    std::string unit_id;
    std::filesystem::path lock_directory;
    std::shared_ptr<std::mutex> operation_lock;
    SourceKind kind = SourceKind::darida;
    std::optional<std::string> site_id;  // E2 sources only
};

using DeviceSourceHandle = std::shared_ptr<const DeviceSource>;

struct SyncSummary {
    std::filesystem::path output;
    int imported = 0;
    int existing = 0;
    int incomplete = 0;
    int rejected = 0;
    int failed = 0;
    int cleaned = 0;
    int cleanup_pending = 0;
    int local_cleaned = 0;
    int local_cleanup_pending = 0;
    int discard_pending = 0;
    // Recordings on the device labelled for another site: left untouched, counted so the person learns
    // they are there.
    int other_site_recordings = 0;
    std::map<std::string, DeviceSourceHandle> sources;  // by unit id
    std::optional<DeviceTransport> transport;
    std::optional<std::string> device_root;
};

using DriveRecordings = std::map<std::string, DriveRecording>;
// Asks the service afresh which of the units Google Drive holds; units not on Drive are missing. Never
// answers from local upload history.
using SyncDriveReader = std::function<DriveRecordings(const std::set<std::string>& unit_ids)>;

inline constexpr const char* DRIVE_READ_MESSAGE =
    "Google "
    "Driveの保存状況を確認できません。インターネット接続と事業所の設定を確認し、もう一度「端末を再確認」を押"
    "して"
    "ください。";
inline constexpr const char* DEVICE_CHANGED_MESSAGE =
    "接続した端末が変わりました。もう一度「端末を再確認」を押してください。";

struct SyncOptions {
    std::filesystem::path output;  // the site's library folder
    SyncDriveReader drive_reader;  // required
    std::function<void(const std::string&)> log;
    const CancelEvent* cancel_event = nullptr;
    std::function<void(const ClipProgress&)> on_clip;
    std::function<void(const DeviceSourceHandle&)> on_source;
    std::function<void(const DeviceTransport&, const std::string& device_root)> on_device;
    std::function<void(const DriveRecordings&, const std::string& drive_error)> on_drive_checked;
    std::optional<std::filesystem::path> adb_path;
    std::optional<std::string> package;
    std::string site_id = "local";
    std::optional<std::filesystem::path> troubleshooting_root;
    // Wraps the session's pinned bridge (fault injection in the field debugger and in tests); the sources and
    // every device command of the session go through what it returns.
    std::function<std::shared_ptr<AdbBridge>(std::shared_ptr<AdbBridge>)> wrap_adb;
};

// Runs one session. Raises ImportFailure when the session cannot start (no client, no or several devices, an
// unusable library folder, a malformed pending name, a failed listing) and ImportCancelled on cancellation;
// per-recording failures are counted and reported through on_clip.
SyncSummary sync_recordings(const SyncOptions& options);

// The transport id as a number; nothing unless it is a plain decimal without a leading zero.
std::optional<std::uint64_t> transport_number(const DeviceTransport& transport);

// True when the pinned transport still leads to the device with the same serial. Never raises.
bool probe_transport(const DeviceTransport& transport);

// The reader asked afresh for just one unit: its record, or nothing when Drive does not hold it. Failures of
// the reader pass on unchanged.
std::optional<DriveRecording> read_saved_recording(const SyncDriveReader& drive_reader,
                                                   const std::string& unit_id);

// Calls the reader once; a cancellation passes through, any other failure becomes DRIVE_READ_MESSAGE.
DriveRecordings read_saved_recordings(const SyncDriveReader& drive_reader,
                                      const std::set<std::string>& unit_ids, const CancelEvent* cancel_event);

}  // namespace merovane
