// Discards on Darida glasses, without Drive: a recording the user rejected is deleted only when its device
// bytes equal the PC copy the user reviewed, and an unfinished recording only when it holds nothing but files
// the recording app is known to write. Like a retirement, the folder is first renamed to a hidden pending
// name and the rename flushed; then each file goes by a signature-checked delete. The rename is the user's
// recorded decision: a pending discard left by an interruption is finished by the next session on any PC
// without another comparison. Runs on its caller's thread under the caller's locks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/adb.h"
#include "core/recording.h"
#include "sync/device_folder.h"
#include "sync/problem_record.h"

namespace merovane {

// The unfinished recording the user chose to discard has been saved completely on the glasses meanwhile.
inline constexpr const char* PROBLEM_NOW_COMPLETE =
    "この録画は端末上で保存が完了したため、削除しませんでした。「端末を再確認」を押すと通常の録画として表示"
    "されます。";

struct PendingDiscard {
    std::string name;  // the pending folder name
    std::string original_name;
    std::string unit_id;
    bool operator==(const PendingDiscard&) const = default;
};

struct PendingProblemDiscard {
    std::string name;
    std::string original_name;
    bool operator==(const PendingProblemDiscard&) const = default;
};

// `name` a recording name with `expected` (the reviewed PC copy's four payload files), or a pending discard
// name without it. `files_gone` runs once the folder is seen empty, before the command that removes it: an
// answer lost to that command leaves nothing on the glasses that would call for the discard again, so what
// must follow the files (the PC review copy's removal) happens before it; what it raises stops the discard
// with the emptied pending folder kept, and the next session's resumption runs it again. Raises ImportFailure
// (INVALID, CHANGED, communication messages) or ImportCancelled with device_cleanup::CANCELLED.
void discard_recording(AdbBridge& adb, const std::string& root, const std::string& name,
                       const std::string& unit_id, const std::optional<FileDigests>& expected,
                       const std::function<void()>& files_gone = {});

// `name` an unfinished recording's name with `shown` (its record as the list showed it), or a pending problem
// discard name without it. The folder is moved to the pending name, which carries the record's digest, and
// hashed there: only a folder holding exactly the recorded files with the recorded bytes is deleted, the four
// payload files first, so that a half-deleted folder never looks finished. A recording complete by now is
// refused with PROBLEM_NOW_COMPLETE, one that differs from its record (or a row without a record, or a
// pending name from before records, or one cut part-way through its deletes) with PROBLEM_CHANGED; a folder
// already moved goes back under its own name first, so nothing is deleted that was not shown.
void discard_problem_recording(AdbBridge& adb, const std::string& root, const std::string& name,
                               const std::optional<FileDigests>& shown);

// Pending discards under the root, ascending by pending name; a malformed pending name fails the discovery.
std::vector<PendingDiscard> discover_pending_discards(AdbBridge& adb, const std::string& root);
std::vector<PendingProblemDiscard> discover_pending_problem_discards(AdbBridge& adb, const std::string& root);
// The same from a listing of the root already read (each pending folder's own guard is still run).
std::vector<PendingDiscard> discover_pending_discards(AdbBridge& adb, const std::string& root,
                                                      const RootListing& listing);
std::vector<PendingProblemDiscard> discover_pending_problem_discards(AdbBridge& adb, const std::string& root,
                                                                     const RootListing& listing);

// Deletes a folder that already carries a pending name: flush, snapshot, each file by its signature in name
// order (with `payload_first`, the four payload files before the others), then the empty folder. With
// `verified`, the snapshot must still be the one whose bytes were just compared (the same run that renamed
// the folder), else CHANGED. `files_gone` as for discard_recording.
void delete_marked_recording(AdbBridge& adb, const std::string& root, const std::string& remote,
                             const std::vector<std::string>& allowed,
                             const std::optional<std::string>& unit_id,
                             const std::optional<Snapshot>& verified = std::nullopt,
                             bool payload_first = false, const std::function<void()>& files_gone = {});

}  // namespace merovane
