// One device command per look at an E2 recording folder: the device's SHA-256 of the fourteen native files
// (when asked for, computed first), the folder's tree (regular files, links, subfolders) with the size of
// every native file, and the description files (when asked for, read last) come back from one compound
// shell command instead of up to seven client processes. The answer is read by its exact shape: every
// section opens and closes with its own marker line in a fixed order, and the final ":end" must be the last
// line; an answer cut short or out of shape is never taken as a look at the folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adb.h"
#include "e2/usb_recording.h"

namespace merovane::e2 {

struct RecordingState {
    // The device's SHA-256 of each native file, read before anything else in the command (only when asked).
    std::optional<std::map<std::string, std::string>> checksums;
    // The folder's tree and sizes, read after the checksums; absent when the answer did not show it whole,
    // with the message reading it raised.
    std::optional<RecordingInspection> inspection;
    std::string inspection_error;
    // metainfo.json and Camera0/metainfo.csv as the device printed them, read last (only when asked); empty
    // when a file is not a regular file.
    std::string description;
    std::string camera0_csv;

    // The inspection, or the failure reading it raised.
    const RecordingInspection& require_inspection() const;
};

// "R={folder}; [sha256sum "$R"/{file}… && echo :hashed; ]if [ -d "$R" ] && [ ! -L "$R" ]; then echo :listing
// && find "$R" -type f -print && echo :files && find "$R" -type l -print && echo :links && find "$R"
// -mindepth 1 -type d -print && echo :listed; fi; echo :sizes; for f in {files}; do {size of "$R/$f" or
// "-"}; done; echo :sized; [echo :description; {cat metainfo.json}; echo; echo :camera0; {cat
// Camera0/metainfo.csv}; echo; ]echo :end". Each step after `;` runs whatever the earlier ones did, so the
// answer is judged by its sections, never by an exit status the device may not report. Raises
// ImportFailure(NAME_MESSAGE) for an invalid name.
std::string state_command(std::string_view name, bool with_checksums, bool with_description);

// Reads that command's answer. A checksum section that is missing or does not answer exactly the fourteen
// files raises CHECKSUM_MESSAGE; any fault in the rest is kept in `inspection_error` (LISTING_MESSAGE, or
// SIZES_MESSAGE for the sizes).
RecordingState read_state(std::string_view name, std::string_view output, bool with_checksums,
                          bool with_description);

// Runs the command on the device (with the hashing time limit when checksums are asked for).
RecordingState recording_state(AdbBridge& adb, std::string_view name, bool with_checksums,
                               bool with_description = false);

// The look after one recording's copy and, in the same command right after it, the first look of the
// recording imported next: state_command(name, true, false), "; ", state_command(next, true, false). The
// device hashes both, so the command has twice the hashing time limit.
std::string chained_state_command(std::string_view name, std::string_view next);

// Reads that command's answer, split after the first ":end" line (no line of a look without its
// description can be one). `name`'s part is read as read_state reads it and raises as it does; `next`'s
// part is absent unless its hashes and its tree were both read whole.
std::pair<RecordingState, std::optional<RecordingState>> read_chained_state(std::string_view name,
                                                                            std::string_view next,
                                                                            std::string_view output);

// Runs the chained look on the device.
std::pair<RecordingState, std::optional<RecordingState>> chained_recording_state(AdbBridge& adb,
                                                                                 std::string_view name,
                                                                                 std::string_view next);

// The identity a state read with its description gives: nothing when the folder is not complete (or was not
// seen whole). Raises ImportFailure (DESCRIPTION_MESSAGE for a description that is not JSON).
std::optional<RecordingIdentity> described(const RecordingState& state, std::string_view name,
                                           std::string_view site_id);

// All fourteen native sizes of a complete-looking inspection: a native file that is not there raises
// SIZES_MESSAGE, an empty one NOT_FINISHED_MESSAGE.
std::map<std::string, std::int64_t> native_sizes(const RecordingInspection& inspection);

namespace detail {

// One of the fourteen NATIVE_FILES, as a path relative to the recording folder.
bool is_native_file(std::string_view path);

// SHA-256 lines ("{value}  {folder}/{file}") answering exactly `requested`, each once; anything else raises
// CHECKSUM_MESSAGE.
std::map<std::string, std::string> checksum_values(const std::string& folder,
                                                   const std::vector<std::string>& lines,
                                                   const std::vector<std::string>& requested);

}  // namespace detail

}  // namespace merovane::e2
