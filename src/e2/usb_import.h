// Copies one complete E2 recording into the PC library: published by one rename of a private staging folder
// only after the copy matched the device's SHA-256 values read before it, those values were unchanged after
// it, and every file was forced to disk; any failure removes the staging folder. Callers hold the staging
// import lock.
#pragma once

#include <filesystem>
#include <functional>

#include "core/clip_import.h"
#include "core/clip_progress.h"
#include "e2/e2_recording.h"
#include "e2/usb_state.h"

namespace merovane::e2 {

inline constexpr const char* CHANGED_MESSAGE =
    "取り込み中にE2の録画が変わりました。録画状態を確認してやり直してください。";
inline constexpr const char* RACE_MESSAGE =
    "取り込み中に同じ録画フォルダが作成されました。管理者に確認してください。";

// Receives ClipState::importing, verifying or ready with the destination folder.
using StateSink = std::function<void(ClipState state, const std::filesystem::path& destination)>;

// Receives the bytes of the recording's files copied to the PC so far, and their total, while it is copied.
using ByteSink = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes one line to standard output: the default log of import_recording.
void log_to_stdout(const std::string& line);

// Ties the imports of one session together so that the device is looked at once between two of them: the
// look after one copy also takes the first look of the recording imported next.
struct ImportChain {
    // The recording as the previous import's last command found it, with no device command since: it
    // stands in for this import's own first look. Absent: the import looks itself.
    std::optional<RecordingState> before;
    // The recording imported next, looked at in this import's look after its copy.
    std::optional<std::string> next;
    // Set by the import: `next` as that look found it; absent when the look was not reached (an existing
    // folder, or a failure before it) or did not show `next` whole.
    std::optional<RecordingState> next_state;
};

// Imports into output/{unit id}; gives ImportResult::imported, or ImportResult::existing after re-verifying a
// folder already there (left untouched when it does not verify). Raises ImportFailure / ImportCancelled;
// operating-system file errors pass through. With `chain`, see ImportChain.
ImportResult import_recording(AdbBridge& adb, const RecordingIdentity& identity,
                              const std::filesystem::path& output, const std::filesystem::path& staging_root,
                              const LogSink& log = log_to_stdout, const StateSink& on_state = {},
                              const ByteSink& on_bytes = {}, ImportChain* chain = nullptr);

}  // namespace merovane::e2
