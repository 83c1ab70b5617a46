// The device operations the window starts for one recording outside a sync session: retiring the original
// right after a verified upload, discarding a recording the user rejected, and discarding a problem
// recording. Each works only on the device the recording came from: it re-uses the pinned transport of the
// session that listed the recording, never connects anew, and refuses before any other device command when
// the device answering on that transport has another serial. None of them removes the PC copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "sync/device_cleanup.h"
#include "sync/sync_session.h"

namespace merovane {

inline constexpr const char* SOURCE_UNKNOWN_MESSAGE =
    "端末の接続を確認できません。もう一度「端末を再確認」を押してください。";
inline constexpr const char* RECHECK_DEVICE_MESSAGE =
    "端末を確認できません。「端末を再確認」を押してください。";
inline constexpr const char* DISCARD_FOLDER_MESSAGE =
    "削除する録画を確認できません。端末を再確認してください。";
inline constexpr const char* LINK_CHANGED_MESSAGE =
    "端末との接続が変わりました。「端末を再確認」を押してください。";

// Darida: the retirement's CleanupResult; E2: the deletion's result text ("deleted").
using UploadCleanupResult = std::variant<CleanupResult, std::string>;

// Under the source's operation lock and then its import lock. Raises ImportFailure / ImportCancelled.
UploadCleanupResult cleanup_uploaded_recording(const DeviceSourceHandle& source,
                                               const SyncDriveReader& drive_reader,
                                               const std::function<void(const std::string&)>& log = {},
                                               const CancelEvent* cancel_event = nullptr);

// `pc_folder` is the recording's library folder, whose name must be the source's unit id. The device copy is
// deleted only when byte-identical to that PC copy; the PC copy goes too, once the device's files are gone
// and before the device's last trace of the discard (a copy that cannot be removed then stays, for the
// caller to remove and report). Under the source's operation lock and then its import lock.
void discard_unapproved_recording(const DeviceSourceHandle& source, const std::filesystem::path& pc_folder,
                                  const CancelEvent* cancel_event = nullptr);

// A problem recording (an unfinished Darida recording, or an E2 recording whose files were recovered to
// `recovery_folder`) on the pinned transport; `shown` is the unfinished recording's record as its row showed
// it. Takes no lock.
void discard_problem_capture(const std::optional<DeviceTransport>& transport,
                             const std::optional<std::string>& root, const std::string& name,
                             const std::optional<std::filesystem::path>& recovery_folder = std::nullopt,
                             const std::optional<FileDigests>& shown = std::nullopt,
                             const CancelEvent* cancel_event = nullptr);

}  // namespace merovane
