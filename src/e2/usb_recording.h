// Reading E2 recordings over USB without trusting them: folder listing, one folder's tree, description, sizes
// and device SHA-256 values. Nothing here changes the device; every folder name is validated before a command
// is built, and every line of device output must answer exactly what was asked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/adb.h"
#include "e2/e2_recording.h"
#include "e2/usb_device.h"

namespace merovane::e2 {

inline constexpr const char* NAME_MESSAGE = "E2の録画フォルダ名を確認できません。端末を再確認してください。";
inline constexpr const char* LISTING_MESSAGE =
    "E2の録画ファイル一覧を確認できません。端末を再確認してください。";
inline constexpr const char* SIZES_MESSAGE = "E2の録画サイズを確認できません。端末を再確認してください。";
inline constexpr const char* NOT_FINISHED_MESSAGE =
    "E2の録画保存が完了していません。録画停止後にもう一度お試しください。";
inline constexpr const char* CHECKSUM_MESSAGE = "E2の録画を照合できません。USB接続を確認してください。";
inline constexpr const char* DESCRIPTION_MESSAGE =
    "E2の録画情報を読み込めません。録画の保存状態を確認してください。";

// One recording folder's tree as found on the device. Two inspections are equal when every field is equal
// (lists element by element in order, sizes as maps); recovery uses this to notice any change between looks.
struct RecordingInspection {
    std::string name;
    std::vector<std::string> files;             // native files present as regular files, in listing order
    std::map<std::string, std::int64_t> sizes;  // size of each of `files`
    std::vector<std::string> missing;           // native files not present, in NATIVE_FILES order
    std::vector<std::string> empty;             // files of size 0, in `files` order
    std::vector<std::string> unexpected;        // other files, and other folders with "/" appended; sorted
    std::vector<std::string> links;             // symbolic links anywhere in the folder; sorted

    bool complete() const { return missing.empty() && empty.empty() && unexpected.empty() && links.empty(); }
    bool recoverable() const { return unexpected.empty() && links.empty(); }
    bool operator==(const RecordingInspection&) const = default;
};

namespace detail {

// The device path ROOT/name of a valid recording name; raises ImportFailure(NAME_MESSAGE) otherwise.
std::string remote(std::string_view name);

// Sizes of the given files (relative paths) of a recording, in one chained stat command; nothing is run for
// an empty list. Raises ImportFailure(SIZES_MESSAGE).
std::map<std::string, std::int64_t> sizes(AdbBridge& adb, std::string_view name,
                                          const std::vector<std::string>& files);

}  // namespace detail

// The recording folder names on the card, sorted; a missing card folder gives none.
std::vector<std::string> clip_names(AdbBridge& adb);

// The recording folder names among the entry names of a card listing, sorted.
std::vector<std::string> clip_names(const std::vector<std::string>& card_entries);

// The folder's tree and sizes from one device command (see usb_state.h). Raises ImportFailure
// (LISTING_MESSAGE, SIZES_MESSAGE) for an answer that does not show it whole.
RecordingInspection inspect_recording(AdbBridge& adb, std::string_view name);

// The inspection's complete(); any failure (a cancellation included) gives false.
bool complete(AdbBridge& adb, std::string_view name);

// The identity of a complete recording (its metainfo.json and Camera0/metainfo.csv read from the device in
// the same command as the folder's look), or nothing when it is not complete. Raises ImportFailure.
std::optional<RecordingIdentity> describe(AdbBridge& adb, std::string_view name, std::string_view site_id);

// All fourteen native sizes, each positive; raises ImportFailure(NOT_FINISHED_MESSAGE) for an empty file.
std::map<std::string, std::int64_t> sizes(AdbBridge& adb, std::string_view name);

// Device SHA-256 of each requested native file (all fourteen when `files` is absent), from one sha256sum
// command. Raises ImportFailure(CHECKSUM_MESSAGE) for a bad request or any output line that does not answer
// it.
std::map<std::string, std::string> checksums(
    AdbBridge& adb, std::string_view name,
    const std::optional<std::vector<std::string>>& files = std::nullopt);

// The message shown when a recording is set aside as a problem.
std::string problem_message(const RecordingInspection& inspection, const StorageHealth& health);

}  // namespace merovane::e2
