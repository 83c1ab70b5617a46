// What the Darida and E2 sessions share: the session's pinned bridge and transport, its operation lock, the
// summary being counted, and the reporting, Drive-reading and PC-copy steps both flows take in the same way.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sync/sync_session.h"

namespace merovane::sync_detail {

// Logged when a session finished a discard the user chose earlier, its review copy included.
inline constexpr const char* DISCARD_DONE_LOG = "前回削除を選んだ録画の削除を完了しました。";

// The device on the session's pinned transport is no longer the one the session started with (the cable went
// to another device that took the same transport id): the session stops with DEVICE_CHANGED_MESSAGE. Every
// per-recording handler lets it through, so nothing is reported, recovered or published under the first
// device's serial.
class DeviceChanged : public ImportFailure {
  public:
    DeviceChanged() : ImportFailure(DEVICE_CHANGED_MESSAGE) {}
};

class Session {
  public:
    Session(const SyncOptions& options, std::shared_ptr<AdbBridge> adb, DeviceTransport transport);

  protected:
    // The library folder and staging root, into the summary.
    void prepare_folders();
    void log(const std::string& line) const;
    void clip(const ClipProgress& progress) const;
    void report(ClipState state, const std::string& name, const std::string& error = {}, int position = 0,
                int total = 0, const std::optional<std::string>& unit_id = std::nullopt,
                const std::optional<std::filesystem::path>& path = std::nullopt) const;
    // "録画 {position}/{total}："
    static std::string prefix(int position, int total);
    // The log line while the work list is built, one per listed recording: a device with many recordings
    // takes a while here, before any recording is worked on.
    static std::string listing_line(std::size_t position, std::size_t total);
    // The device on the pinned transport must still be the session's: raises DeviceChanged when another
    // serial answers. `printed`, the serial a device command printed for itself in its answer, settles it
    // without a question when it is the session's; otherwise the ADB server is asked (get-serialno, no
    // device command), since a device may print another name for itself than the one it gives the server.
    // With `before_acting` (always when `printed` is given) a server that does not answer fails with the
    // communication message; without, it leaves the failure being reported standing. The server's answer
    // stands until the next command on the bridge: a confirmation with no command since the last one the
    // server gave asks nothing (the bridge's command count tells).
    void confirm_device(const std::optional<std::string>& printed = std::nullopt, bool before_acting = false);
    // Runs one recording's step. A cancellation and a changed device end the session, so they pass through;
    // any other failure is handed to `failed` with its message once the device was confirmed, so that nothing
    // another device caused is counted against this device's recording. An operating-system file error is
    // the PC-side message.
    void per_recording(const std::function<void()>& step,
                       const std::function<void(const std::string&)>& failed);
    // The session's one Drive read of the units: logs the check, keeps a failure (a cancellation included) as
    // the Drive error with an empty map, and tells on_drive_checked either way.
    DriveRecordings read_drive(const std::set<std::string>& unit_ids);
    // The Drive lookup every destructive step is handed: the reader asked afresh for just the one unit, right
    // when the step needs it, never the session's earlier read.
    DriveRecordReader fresh_lookup() const;
    // Removes the PC copy of a unit Drive holds, counting local_cleaned or local_cleanup_pending.
    void remove_local_copy(const std::string& unit_id,
                           const std::function<std::optional<DriveRecording>()>& lookup);
    // Registers the recording as a source of this session (E2 sources carry the session's site id).
    void add_source(const std::string& root, const std::string& name, const std::string& unit_id,
                    SourceKind kind);
    // Counts one failed recording, reports it as an error and logs its message.
    void count_failure(const std::string& name, const std::string& message, int position, int total,
                       const std::optional<std::string>& unit_id);
    // The PC-copy sweep over library units not listed on the device; skipped after a Drive error.
    void sweep(const std::set<std::string>& active_unit_ids);

    const SyncOptions& options;
    std::shared_ptr<AdbBridge> adb;
    DeviceTransport transport;
    std::shared_ptr<std::mutex> operation_lock;
    std::filesystem::path staging_root;
    std::string drive_error;
    SyncSummary summary;

  private:
    // The bridge's command count right after the server last named this session's device.
    std::optional<std::uint64_t> confirmed_at;
};

SyncSummary sync_e2_recordings(const SyncOptions& options, std::shared_ptr<AdbBridge> adb,
                               const DeviceTransport& transport);

}  // namespace merovane::sync_detail
