// Removal of PC review copies from the site's library. A copy goes either because Drive is shown to hold
// exactly its bytes (every remaining file hashed against the Drive record) or, right after the service
// verified an upload or after a discard, because it is exactly the file set its own metadata lists. Only the
// listed files, desktop litter and the folders the listed paths need are ever removed; any other entry, a
// link anywhere, or a file differing from Drive stops the removal and keeps the folder. Listed files go first
// and folders deepest first, so an interrupted removal leaves a folder the Drive-proven removal accepts
// later. No function here takes a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/drive.h"

namespace merovane {

inline constexpr const char* LOCAL_UNSAFE_MESSAGE =
    "PCの録画を安全に削除できません。保存先を確認してください。";
inline constexpr const char* LOCAL_MISMATCH_MESSAGE =
    "PCの録画とDriveの保存内容が一致しないため、PCの録画を残しました。";
inline constexpr const char* LOCAL_NOT_DISCARDED_MESSAGE =
    "端末から削除した録画とPCの録画が一致しないため、PCの録画を残しました。";
inline constexpr std::size_t SAVED_BATCH = 100;

// Removes output/{unit_id} when every file it still holds equals `recording` (the unit's current Drive
// record). True when a folder was removed, false when there was none. Raises ImportFailure; file-system
// errors pass on.
bool remove_saved_local_copy(const std::filesystem::path& output, const std::string& unit_id,
                             const std::optional<DriveRecording>& recording);

// Removes output/{unit_id} when it holds exactly the files its metadata.json lists (no hashing). True when a
// folder was removed, false when there was none.
bool remove_uploaded_local_copy(const std::filesystem::path& output, const std::string& unit_id);

// Removes output/{unit_id}, the review copy of a recording whose discard was finished on its device, when its
// metadata names that unit, it holds exactly the file set its metadata lists, and each file of `sizes` and
// `hashes` (what the device deletion proved equal to the copy the user reviewed) still has exactly that size
// and SHA-256; a copy that differs stays, with LOCAL_NOT_DISCARDED_MESSAGE. True when a folder was removed,
// false when there was none. File-system errors pass on.
bool remove_discarded_local_copy(const std::filesystem::path& output, const std::string& unit_id,
                                 const std::map<std::string, std::int64_t>& sizes,
                                 const std::map<std::string, std::string>& hashes);

// The PC copy of a recording whose upload the service has just verified goes only once Drive, asked now
// through `drive`, holds exactly its bytes (remove_saved_local_copy), whatever the device clean-up after the
// upload did: Drive's copy may have changed or gone since the verification, and the PC copy holds files the
// device never had (the program's metadata.json) or may be the only whole copy left of a half-deleted
// device original. Raises ImportFailure (a failure of the reader included, which keeps the copy); file-system
// errors pass on.
bool remove_local_copy_after_upload(const std::filesystem::path& output, const std::string& unit_id,
                                    const DriveRecordReader& drive);

// The removal both use: the listed files, then deepest first the desktop files and the emptied folders, then
// the folder itself. Anything else stops it with LOCAL_UNSAFE_MESSAGE.
void delete_local_directory(const std::filesystem::path& directory, const std::vector<std::string>& names);

struct LocalCleanupCounts {
    int local_cleaned = 0;
    int local_cleanup_pending = 0;
};

// The session's Drive read: the records Drive holds of the given units (absent units missing).
using SavedRecordingsReader =
    std::function<std::map<std::string, DriveRecording>(const std::set<std::string>& unit_ids)>;

// The end-of-session sweep: library units not on the device (`active_unit_ids`) are looked up on Drive in
// batches of SAVED_BATCH, and those Drive holds are removed with remove_saved_local_copy. A failed Drive read
// is logged and ends the sweep; a failed removal is counted and logged, and the sweep goes on.
void remove_saved_local_recordings(const std::filesystem::path& output,
                                   const std::set<std::string>& active_unit_ids,
                                   const SavedRecordingsReader& read_saved, LocalCleanupCounts& counts,
                                   const std::function<void(const std::string&)>& log);

}  // namespace merovane
