// What the E2 Wi-Fi receiver keeps: files arriving in a private staging folder (each streamed to a temporary
// name, hashed while it arrives, forced to disk and renamed into place only when its SHA-256 matches),
// recordings published into the site's library by one rename after the whole folder verified, and the history
// of recordings received (e2-wifi-pc-recordings.json) that lets a later finish tell the E2 its Drive upload
// is complete. Nothing is written outside the staging, library and history paths; no path from the wire is
// used before it was checked against the fixed file list and resolved inside the staging folder.
//
// Thread safety: every member may be called from any thread. finish_recording, the history and the list of
// new recordings are serialised by one lock; transfers of different files run in parallel, and a transfer of
// a file already being received (or of a recording being finished) is refused at once. The count of new
// recordings is read without that lock, so a reader never waits for a finish that is hashing; cancel() ends
// every hash and transfer in progress within one hashing chunk.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "e2/e2_recording.h"
#include "e2/wifi_protocol.h"
#include "platform/directory.h"
#include "service/drive.h"

namespace merovane::e2::wifi {

inline constexpr const char* PC_RECORDINGS_SCHEMA = "merovane.e2-wifi-pc-recordings.v4";
inline constexpr const char* PC_RECORDINGS_FILE_NAME = "e2-wifi-pc-recordings.json";
inline constexpr std::size_t MAX_HISTORY_BYTES = 1048576;
// Bodies are received in pieces of at most this size.
inline constexpr std::size_t BODY_PIECE = 256 * 1024;

inline constexpr const char* HISTORY_UNREADABLE_MESSAGE = "E2のWi-Fi受信履歴を読み込めません。";
inline constexpr const char* HISTORY_INVALID_MESSAGE = "E2のWi-Fi受信履歴を確認できません。";
inline constexpr const char* FOLDER_LINK_MESSAGE = "Wi-Fi受信の保存先を利用できません。";
inline constexpr const char* PATH_MESSAGE = "Wi-Fi受信の録画パスを確認できません。";
inline constexpr const char* DIFFERENT_FILE_MESSAGE = "同じ名前のE2録画が以前の受信内容と異なります。";
inline constexpr const char* CUT_MESSAGE = "E2からのWi-Fi受信が途中で切れました。";
inline constexpr const char* BODY_HASH_MESSAGE = "E2から受信したファイルのSHA-256が一致しません。";
inline constexpr const char* INCOMPLETE_MESSAGE = "Wi-Fiで受信したE2録画が揃っていません。";
inline constexpr const char* MANIFEST_MESSAGE = "E2録画の一覧とSHA-256が一致しません。";
inline constexpr const char* DESCRIPTION_MESSAGE = "E2録画の情報を読み込めません。";
inline constexpr const char* HISTORY_AMBIGUOUS_MESSAGE = "E2のWi-Fi受信履歴を特定できません。";
inline constexpr const char* DRIVE_MESSAGE = "Google Drive上のE2録画を確認できません。";
// Two connections carrying the same file at once: the later one is refused (the E2 retries).
inline constexpr const char* BUSY_MESSAGE = "同じE2録画をWi-Fiで受信中です。";

// One recording made available in the PC library.
struct PcRecording {
    std::string recording_name;
    std::string unit_id;
    std::filesystem::path path;

    bool operator==(const PcRecording&) const = default;
};

struct FileEntry {
    std::uint64_t size = 0;
    std::string sha256;

    bool operator==(const FileEntry&) const = default;
};

// One history record; `files` holds exactly the fourteen native files.
struct HistoryRecord {
    std::string unit_id;
    std::string manifest;
    bool google_drive_upload_completed = false;
    std::map<std::string, FileEntry> files;
};

// The unit's current Drive record, or nothing when Drive does not hold it; failures are thrown. The cancel
// event is set when the receiver closes; a reading in progress should then end soon.
using WifiDriveReader =
    std::function<std::optional<DriveRecording>(const std::string& unit_id, const CancelEvent* cancel)>;

// SHA-256 over one "path TAB size TAB sha256 LF" line per native file, in NATIVE_FILES order.
std::string manifest_digest(const std::map<std::string, FileEntry>& files);

class RecordingStore {
  public:
    // Creates the library folder when missing and the staging folder (owner only) when missing, both taken
    // with links resolved, and reads the history file. Raises ImportFailure (FOLDER_LINK_MESSAGE, history
    // messages). Temporary files left by an earlier run that stopped mid-transfer are removed.
    RecordingStore(const std::filesystem::path& output, const std::filesystem::path& staging,
                   std::string site_id, std::optional<std::filesystem::path> history_path = std::nullopt,
                   WifiDriveReader drive_reader = {});

    const std::filesystem::path& output() const { return output_; }
    const std::filesystem::path& staging() const { return staging_; }

    // staging/name/relative path for a recording name and one of the native files, resolved inside
    // staging/name. Raises ImportFailure(PATH_MESSAGE).
    std::filesystem::path file_path(std::string_view name, std::string_view relative_path) const;

    // Receives one file's body from `input` (exactly `size` bytes) into the staging folder; an identical file
    // already there is accepted without reading. Every step goes through the staging folder's handle and the
    // recording's folders opened without following links, and the file counts as received only when those
    // folders are still where they were after the final rename. Raises ImportFailure; a time limit of the
    // input passes on as std::system_error. No temporary file survives a failure.
    void store_file(ByteSource& input, std::string_view name, std::string_view relative_path,
                    std::uint64_t size, std::string_view sha256);

    // True when the PC holds (or, after a recorded upload, no longer needs) exactly this file.
    bool has_file(std::string_view name, std::string_view relative_path, std::uint64_t size,
                  std::string_view sha256);

    // Verifies the received recording against the E2's manifest, writes metadata.json, verifies the folder,
    // publishes it as output/unit id and records it. Gives the recording and whether its Drive upload is
    // recorded complete. Raises ImportFailure; a failed finish leaves the staging folder for the next try.
    std::pair<PcRecording, bool> finish_recording(std::string_view name, std::string_view manifest);

    // Records the unit's completed Drive upload; false when the unit was not received over Wi-Fi.
    bool mark_google_drive_upload_completed(const std::string& unit_id);

    // True when the recording's upload is recorded complete and Drive holds every native file with the
    // recorded size and SHA-256 now.
    bool google_drive_matches(std::string_view name);

    // Recordings finished since construction, in order, and their number (what the window polls once a
    // second: it never waits for the store's lock).
    std::vector<PcRecording> new_pc_recordings() const;
    std::size_t new_pc_recording_count() const;

    // Ends the hashes, Drive readings and transfers in progress with ImportCancelled, and every later one at
    // once. The receiver calls it when it closes.
    void cancel();

    // For tests of what the world may do meanwhile: called by finish_recording after the recording was hashed
    // and metadata.json written, just before the folder is verified. Set it before any finish runs.
    void set_before_verification(std::function<void()> hook);

    // The history as held in memory (name → record, in first-finished order).
    std::vector<std::pair<std::string, HistoryRecord>> history() const;

  private:
    class TransferGuard;
    HistoryRecord* find_record(std::string_view name);
    void save_history();
    void remove_stale_temporaries();

    std::filesystem::path output_;
    std::filesystem::path staging_;
    platform::Directory output_folder_;   // both held from construction on, so a later swap of either
    platform::Directory staging_folder_;  // cannot redirect a write or a publication
    CancelEvent cancel_;
    std::string site_id_;
    std::optional<std::filesystem::path> history_path_;
    WifiDriveReader drive_reader_;
    std::function<void()> before_verification_;

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, HistoryRecord>> recordings_;
    std::vector<PcRecording> new_pc_recordings_;
    std::atomic<std::size_t> new_pc_recording_count_{0};

    // Staging files being received ("name/path") and recordings being finished, so that no two operations
    // write the same place at once.
    std::mutex transfers_mutex_;
    std::set<std::string> receiving_;
    std::map<std::string, int> receiving_per_recording_;
    std::set<std::string> finishing_;
};

}  // namespace merovane::e2::wifi
