// The device-side primitives of every deletion on Darida glasses: the pinned-transport check, the recordings
// root check, the shell guard that refuses a symbolic link anywhere on a path, the strict folder listing, the
// per-file signature snapshot and the signature-checked delete, plus the pending names and file sets.
// Every destructive command tests its own preconditions and prints one marker word only when every step
// succeeded; output without the marker counts as not done, so an adbd that loses exit statuses can never make
// a refused command look successful. Nothing here takes a lock; callers hold the session's locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/adb.h"
#include "core/recording_state.h"

namespace merovane {

inline constexpr std::string_view PENDING_PREFIX = ".merovane-cleanup-";
inline constexpr std::string_view DISCARD_PREFIX = ".merovane-discard-";
inline constexpr std::string_view PROBLEM_DISCARD_PREFIX = ".merovane-discard-problem-";
// Capture diagnostics the recording app leaves beside the payload: never uploaded, never compared with Drive,
// deleted only after the payload has been verified.
inline constexpr std::array<std::string_view, 8> AUXILIARY_FILES = {
    "camera_frames.raw.jsonl", "sync_report.json", "content_hash.txt",        "camera_capture_failures.txt",
    "camera_index.bin",        "video_index.bin",  "accelerometer_index.bin", "gyroscope_index.bin"};
// The payload files and the auxiliary files.
const std::vector<std::string>& known_files();
// What an unfinished recording may hold: the known files, "failure.json" and the ".partial" forms the app
// writes while saving.
const std::vector<std::string>& problem_files();
inline constexpr std::size_t MAX_DEVICE_NAME = 255;
inline constexpr std::chrono::seconds SYNC_TIMEOUT{120};

namespace device_cleanup {
// The device folder changed while the protocol looked at it.
inline constexpr const char* CHANGED =
    "録画の内容が確認中に変わりました。端末に残っているデータを保持し、削除を中止しました。";
// A device state the protocol does not accept.
inline constexpr const char* INVALID =
    "端末の録画を安全に削除できません。端末に残っているデータを保持しています。管理者に確認してください。";
// Drive does not hold exactly the verified bytes, or its manifest changed.
inline constexpr const char* DRIVE_CHANGED =
    "Google "
    "Driveの保存内容を確認できないため、端末からの削除を中止しました。もう一度「端末を再確認」を押してくださ"
    "い。";
inline constexpr const char* CANCELLED = "端末からの削除を中止しました。次の接続で残りのデータを確認します。";
inline constexpr const char* UNPINNED =
    "接続した端末を確認できません。もう一度「端末を再確認」を押してください。";
}  // namespace device_cleanup

// Names of the hidden pending folders, parsed (nullopt when the whole name does not match).
struct PendingRetirementName {
    std::string original_name;
    std::string unit_id;  // as written; callers also test is_unit_id
    std::string manifest_digest;
};
std::optional<PendingRetirementName> parse_pending_retirement(std::string_view name);
struct PendingDiscardName {
    std::string original_name;
    std::string unit_id;
};
std::optional<PendingDiscardName> parse_pending_discard(std::string_view name);
// A pending problem discard: ".merovane-discard-problem-" clip, then "-" and the digest of the record the
// person was shown (an earlier program's names carry none, and their folders are only ever restored).
struct PendingProblemName {
    std::string original_name;
    std::optional<std::string> record_digest;
};
std::optional<PendingProblemName> parse_pending_problem_discard(std::string_view name);
// [A-Za-z0-9_-]{1,256}
bool is_drive_id(std::string_view text);

// One file's signature: its size and the whole line `stat -c STAT_FORMAT` printed. Equal signatures show the
// file was neither replaced nor written since (to the resolution of the device's time stamps).
struct FileSignature {
    std::int64_t size = 0;
    std::string line;
    bool operator==(const FileSignature&) const = default;
};
using Snapshot = std::map<std::string, FileSignature>;

// Refuses an Adb that is not pinned to one transport ("-t" and a decimal id without leading zero), then
// raises ImportCancelled with device_cleanup::CANCELLED when its cancel event is set.
void check_pinned(const AdbBridge& adb);
// The root must be "/sdcard/Android/data/{package}/files/recordings" for one of PACKAGES, else INVALID.
void validate_root(std::string_view root);
// "[ -d P ] && [ ! -L P ]" for every folder from /sdcard/Android down to the root, and for `remote` when
// given and different from the root, joined by " && ".
std::string directory_guard(const std::string& root, const std::string& remote = {});

// Command texts, each starting with the guard of the folder it acts in.
std::string guard_command(const std::string& root, const std::string& folder);
std::string names_command(const std::string& root, const std::string& remote);
// "{guard} && for f in {names}; do p={remote}/"$f"; [ -f "$p" ] && [ ! -L "$p" ] && stat -c '%s|%d|%i|%y|%z'
// -- "$p" || exit 1; done": one signature line per name, in the given order, ending at the first name that is
// no regular file.
std::string snapshot_command(const std::string& root, const std::string& remote,
                             const std::vector<std::string>& names);
std::string delete_command(const std::string& root, const std::string& remote, const std::string& file,
                           const std::string& signature);
// The move to a pending name: tests that the target does not exist, moves with a plain `mv` (no `-T`, which
// older toybox lacks) and tests the result. `test_source_link` adds "[ ! -L S ]" after the move.
std::string rename_command(const std::string& root, const std::string& source, const std::string& target,
                           bool test_source_link);
std::string sync_command(const std::string& root, const std::string& folder);
std::string rmdir_command(const std::string& root, const std::string& folder);

// `check_pinned`, then the command; a cancellation of the running command is raised with CANCELLED.
std::string device_shell(AdbBridge& adb, const std::string& command,
                         std::chrono::seconds timeout = DEFAULT_TIMEOUT);
// The same for a command judged by its marker word: any other output fails with the communication message.
void device_shell_marked(AdbBridge& adb, const std::string& command, std::string_view marker,
                         std::chrono::seconds timeout = DEFAULT_TIMEOUT);

// The root's entry names (hidden ones included) as one command reads them at a session's start; `absent`
// when nothing, not even a link, is there.
struct RootListing {
    bool absent = false;
    std::set<std::string> names;
};
// "if [ ! -e R ] && [ ! -L R ]; then echo absent; else {names_command(R, R)}; fi".
std::string root_listing_command(const std::string& root);
// Raises the communication message for a listing without its final marker (cut short, or the guard failed)
// and INVALID for a name listed twice.
RootListing root_listing(AdbBridge& adb, const std::string& root);

// The entry names of a folder (hidden ones included). A name listed twice is INVALID.
std::set<std::string> folder_names(AdbBridge& adb, const std::string& root, const std::string& remote);
// Name → signature of every entry, all of which must be regular files named in `allowed` (else INVALID);
// with `allowed` equal to known_files() an empty payload file is INVALID. The folder is listed again at the
// end; a different listing is CHANGED.
Snapshot snapshot(AdbBridge& adb, const std::string& root, const std::string& remote,
                  const std::vector<std::string>& allowed = known_files());
// Removes remote/file only if it is still a regular file with exactly this signature.
void delete_signed_file(AdbBridge& adb, const std::string& root, const std::string& remote,
                        const std::string& file, const FileSignature& signature);
// Raises ImportFailure(message) when the snapshot differs.
void expect_snapshot(const Snapshot& actual, const Snapshot& expected, const char* message);
// The folder itself must still be a real directory reached without links.
void check_folder(AdbBridge& adb, const std::string& root, const std::string& folder);

}  // namespace merovane
