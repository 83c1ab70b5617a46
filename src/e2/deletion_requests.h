// The two reasons a recording may leave an E2 card after it was brought to the PC: the user rejected it and
// the PC copy matches the device exactly, or it was uploaded and Google Drive, asked afresh, holds exactly
// the device's bytes. Both re-identify the device recording as the same unit, compare, read the device a
// second time to catch a change during the comparison, and only then run the durable deletion.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/adb.h"
#include "e2/deletion_manifest.h"
#include "service/drive.h"

namespace merovane::e2 {

inline constexpr const char* PC_UNREADABLE_MESSAGE = "PC上の録画を確認できないため、E2上の録画を残しました。";
inline constexpr const char* PC_OTHER_MESSAGE =
    "PC上とE2上の録画を対応付けられないため、E2上の録画を残しました。";
inline constexpr const char* NOT_SAME_UNIT_MESSAGE = "E2上の録画を特定できないため、削除を中止しました。";
inline constexpr const char* PC_DIFFERS_MESSAGE =
    "PC上とE2上の録画が一致しないため、E2上の録画を残しました。";
inline constexpr const char* DISCARD_CHANGED_MESSAGE =
    "確認中にE2上の録画が変わったため、削除を中止しました。";
inline constexpr const char* NO_DRIVE_RECORD_MESSAGE =
    "Google Drive上の録画を確認できないため、E2の録画を残しました。";
inline constexpr const char* DRIVE_FILE_MISSING_MESSAGE =
    "Google Drive上の録画ファイルを確認できないため、E2の録画を残しました。";
inline constexpr const char* DRIVE_DIFFERS_MESSAGE =
    "Google Drive上とE2上の録画が一致しないため、E2の録画を残しました。";
inline constexpr const char* DELETE_CHANGED_MESSAGE = "確認中にE2の録画が変わったため、削除を中止しました。";

// Why Drive's record `saved` does not prove that Drive holds the recording of `unit_id` whose native files
// have exactly these sizes and SHA-256 values (NO_DRIVE_RECORD_MESSAGE, DRIVE_FILE_MISSING_MESSAGE or
// DRIVE_DIFFERS_MESSAGE); nothing when it does.
std::optional<std::string> drive_refusal(const std::optional<DriveRecording>& saved, std::string_view unit_id,
                                         const SizeMap& sizes, const HashMap& hashes);

// Deletes a recording the user rejected after its USB import into `pc_folder`; `files_gone` runs once every
// file of it has left the card, before the last trace of the deletion goes (as delete_verified_recording).
// Gives "deleted". Raises ImportFailure (the card's own health message when it is not safe to delete from) /
// ImportCancelled.
std::string discard_imported_recording(AdbBridge& adb, std::string_view name, std::string_view unit_id,
                                       std::string_view site_id, const std::filesystem::path& pc_folder,
                                       const std::function<void()>& files_gone = {});

// Deletes an uploaded recording when Drive's record of the unit, read through `drive` now, holds the fifteen
// files and the device's fourteen native files with equal sizes and SHA-256 values. Drive is asked again
// before the recording moves and before each file goes; a copy removed or changed there meanwhile stops the
// deletion with what is left kept (DRIVE_LOST_MESSAGE, the recording pending). Gives "deleted".
std::string delete_uploaded_recording(AdbBridge& adb, std::string_view name, std::string_view unit_id,
                                      std::string_view site_id, const DriveRecordReader& drive);

}  // namespace merovane::e2
