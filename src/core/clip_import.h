// Copies one finished Darida recording into the PC library so that its folder either does not exist or holds
// exactly the device's bytes: unit id first written on the device, files pulled into a private staging
// folder, verified against SHA-256 values the device computes after the copy, forced to disk, then published
// under the unit id by one rename. Callers hold the staging root's import lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/adb.h"
#include "core/clip_progress.h"
#include "core/recording_state.h"

namespace merovane {

// Free space required beyond a recording's own size before a copy starts.
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 268435456;  // 256 MiB

enum class ImportResult { imported, existing, incomplete };

inline constexpr std::chrono::milliseconds COPY_REPORT_INTERVAL{500};

using LogSink = std::function<void(const std::string&)>;
using ClipSink = std::function<void(const ClipProgress&)>;

// The device recording's metadata, holding `unit_id` and `site_id` (written to the device when missing).
Json ensure_unit_id(AdbBridge& adb, const std::string& remote, const std::string& site_id);
// The same for metadata the caller has read from the device (validated): the device is asked nothing unless
// the unit id has to be written, and then only while `guard` holds in the write's own command.
Json ensure_unit_id(AdbBridge& adb, const std::string& remote, const std::string& site_id,
                    const Json& metadata, const WriteGuard& guard = {});

// Creates a fresh owner-only staging folder "{prefix}-{8 random [a-z0-9_]}" in the staging root.
std::filesystem::path create_staging_folder(const std::filesystem::path& staging_root,
                                            const std::string& prefix);

// Removes a folder and everything below it, ignoring a missing one; used to discard staging folders.
void remove_tree_quietly(const std::filesystem::path& folder);

using Digests = std::map<std::string, std::string>;

// Runs `device_hashes` (the device hashing its originals) while a second thread hashes the named files of a
// staged folder and starts flushing them to disk, so a large recording costs the longer of the two rather
// than their sum. Returns {device values, staged values}; the hashing thread has ended whichever way this
// returns.
std::pair<Digests, Digests> hash_alongside(const std::filesystem::path& folder,
                                           const std::vector<std::string>& names, const CancelEvent* cancel,
                                           const std::function<Digests()>& device_hashes);

// Pulls device files into a staging folder, each under its base name, in one client command. When the pull
// fails and the staging folder's file system can no longer hold `still_to_copy` bytes (these files and any
// after them), the PC's disk filled up during the copy: that raises `space_message`, the free-space failure,
// instead of the client's cable message. `on_copied`, when given, learns while the pull runs the bytes of
// these files on the PC so far and how many of them (in order) the copy has reached.
void pull_to_staging(AdbBridge& adb, const std::vector<std::string>& remotes,
                     const std::filesystem::path& folder, std::uint64_t still_to_copy,
                     const std::string& space_message,
                     const std::function<void(std::uint64_t copied, std::size_t started)>& on_copied = {});

// Reports the bytes copied of a recording at most every COPY_REPORT_INTERVAL, the first and last always.
class CopyMeter {
  public:
    CopyMeter(std::uint64_t total, std::function<void(std::uint64_t done, std::uint64_t total)> sink);
    // Bytes of the files before the current one are `base`; of the current one, `copied`.
    void update(std::uint64_t base, std::uint64_t copied, bool force = false);

  private:
    std::uint64_t total_;
    std::function<void(std::uint64_t, std::uint64_t)> sink_;
    std::chrono::steady_clock::time_point last_{};
    bool reported_ = false;
};

// Forces each listed file of a staged folder, and the folder, to stable storage.
void sync_staged_files(const std::filesystem::path& folder, const std::vector<std::string>& names);

// What an import shares with the session around it, so a row of imports costs no device command beyond its
// own copy and the device's hashes after it.
struct ImportLinks {
    // The recording as the device's last command before this import looked at it (the previous import's
    // hashing command); absent: the import looks itself first.
    std::optional<RecordingState> before;
    // The recording to look at in this import's last command, for the import that follows.
    std::optional<std::string> next;
    // Set by the import: `next` as that command found it (absent when the command was not reached), and the
    // device's metadata as read there, after the copy was verified (absent when unreadable).
    std::optional<RecordingState> next_state;
    std::optional<Json> metadata_after;
    // Judges the serial the device printed in each command the import sent; it raises to stop the import.
    std::function<void(const std::string&)> serial;
};

// Imports one recording. With `links`, see ImportLinks.
ImportResult import_clip(AdbBridge& adb, const std::string& remote_root, const std::string& name,
                         const std::filesystem::path& output, const std::filesystem::path& staging_root,
                         const std::string& site_id = "local", const LogSink& log = {},
                         const ClipSink& on_clip = {}, ImportLinks* links = nullptr);

// Removes abandoned staging folders (recording-named real folders); the lock file, links and other names
// stay.
void recover_staging(const std::filesystem::path& staging_root);

// "12.34": bytes as GB with two decimals, the figure shown in space and progress messages.
std::string gigabytes_text(std::uint64_t bytes);

}  // namespace merovane
