// The one durable way files leave an E2 card. A deletion first makes a manifest of every file's size and
// SHA-256 durable, then moves the recording out of the recording list by one rename, then removes each file
// only by a command that finds it still exactly as the manifest says, and finally removes the emptied folders
// and the manifest. At every instant the card holds either the intact, listed recording or a state that
// finish_pending_deletions on the next connection completes; nothing is ever rolled back, and no file is
// removed whose size and SHA-256 the manifest does not name.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/adb.h"
#include "e2/deletion_manifest.h"
#include "service/drive.h"

namespace merovane::e2 {

inline constexpr const char* RENAME_MESSAGE =
    "E2上の録画を削除準備へ移せなかったため、そのまま保持しました。";
inline constexpr const char* REMOVAL_STOPPED_MESSAGE =
    "E2上の録画削除が途中で止まりました。次の接続時に同じ録画から再開します。";
inline constexpr const char* FINISH_MESSAGE = "E2の削除処理を完了できませんでした。次の接続時に再開します。";
inline constexpr const char* RESUME_RENAME_MESSAGE =
    "E2の録画を削除準備へ移せなかったため、そのまま保持しました。";
inline constexpr const char* LEFTOVER_MESSAGE = "E2の削除再開情報を片付けられませんでした。";
inline constexpr const char* AMBIGUOUS_MESSAGE = "E2の削除対象を一つに特定できないため、録画を保持しました。";
inline constexpr const char* PENDING_UNKNOWN_MESSAGE =
    "E2の削除途中データを確認できないため、そのまま保持しました。";
inline constexpr const char* PENDING_GREW_MESSAGE = "E2の削除途中データが増えたため、そのまま保持しました。";
inline constexpr const char* PENDING_CHANGED_MESSAGE =
    "E2の削除途中データが変わったため、そのまま保持しました。";
inline constexpr const char* DRIVE_LOST_MESSAGE =
    "削除中にGoogle Drive上の録画が見つからないか変わったため、E2に残っているファイルを保持しました。";

namespace detail {

// Runs the whole protocol for maps the caller proved equal elsewhere; `prefix` is DELETE_PREFIX,
// DISCARD_PREFIX or REJECT_PREFIX; a DELETE_PREFIX deletion must name its unit and a DISCARD_PREFIX one
// does (written into the manifest). A DELETE_PREFIX deletion also needs `drive`: it is asked afresh before
// the rename and again before every file is removed, and the deletion stops, keeping what is left, as soon
// as Drive no longer holds exactly these bytes under the unit (DRIVE_LOST_MESSAGE once anything moved).
// `files_gone` runs once every file of the recording has left the card, before the command that removes the
// emptied folders and the manifest: an answer lost to that last command leaves no trace on the card, so
// whatever must follow the files (a discard's PC review copy) happens before it; what it raises stops the
// deletion there, and the resumption runs it again. Gives "deleted". Raises ImportFailure / ImportCancelled,
// leaving the card in a state the resumption completes.
std::string delete_verified_recording(AdbBridge& adb, std::string_view name, const SizeMap& sizes,
                                      const HashMap& hashes, std::string_view prefix,
                                      const std::optional<std::string>& unit_id = std::nullopt,
                                      const DriveRecordReader& drive = {},
                                      const std::function<void()>& files_gone = {});

}  // namespace detail

// Tells why one interrupted "delete" stays on the card for now (Drive does not hold the manifest's bytes, or
// could not be asked); the resumption goes on with the rest.
using KeptSink = std::function<void(const std::string& message)>;

// One deletion whose files the resumption saw leave the card: nothing of the recording is left but, at most,
// its emptied folders and its manifest. `content` is what its manifest says, so the caller can tell which recording it was (a discard written by an
// older build names no unit).
struct FinishedDeletion {
    DeletionName name;
    ManifestContent content;
};
using FinishedSink = std::function<void(const FinishedDeletion&)>;

// Completes every interrupted deletion found on the card; gives how many were completed. Call only when the
// card is safe to delete from. An interrupted "delete" is completed, or even moved, only after `drive`, asked
// afresh for the unit its manifest names, shows Drive holding exactly the manifest's bytes, and Drive is
// asked again before each of its files goes; otherwise what is left stays as it is and `on_kept` hears why
// (no reader means Drive cannot be asked). Any other problem stops the
// resumption with ImportFailure, keeping what was completed. With `accept`, only the deletions it accepts (by
// the name of their pending folder or manifest) are touched; the others stay exactly as they are.
// `on_finished` hears each deletion once its last file left the card and before the command that removes its
// last trace (the emptied pending folder and the manifest, or a manifest left alone by an interrupted finish):
// if the answer to that command is lost, nothing on the card would call for it again. What it raises stops
// the resumption like any other failure, keeping that trace, so the next resumption calls it again.
int finish_pending_deletions(AdbBridge& adb, const DriveRecordReader& drive = {},
                             const KeptSink& on_kept = {},
                             const std::function<bool(const DeletionName&)>& accept = {},
                             const FinishedSink& on_finished = {});

// The card's entry names, hidden ones included, from one device command.
std::vector<std::string> card_entries(AdbBridge& adb);

// The same over a listing of the card (card_entries) the caller read just before, so that one listing also
// serves its own look for recordings. `moved` receives the recording folder names this moved to their
// pending names: they are no longer on the card's list.
int finish_pending_deletions(AdbBridge& adb, const std::vector<std::string>& card_entries,
                             std::set<std::string>& moved, const DriveRecordReader& drive = {},
                             const KeptSink& on_kept = {},
                             const std::function<bool(const DeletionName&)>& accept = {},
                             const FinishedSink& on_finished = {});

}  // namespace merovane::e2
