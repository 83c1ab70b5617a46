// One device command per look at a Darida recording folder: what the import and the work list ask of a
// recording (its completeness, the four sizes, its metadata and, after a copy, the device's SHA-256 values)
// is asked in one compound shell command instead of one client process each, and the answer is read section
// by section, each closed by its own marker line. An answer that does not end with the final marker was cut
// short and is never taken as complete; a section without its marker counts as not there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adb.h"

namespace merovane {

struct RecordingState {
    // The device's SHA-256 of the four files, computed first in the command (only when asked for).
    std::optional<std::map<std::string, std::string>> checksums;
    // Finished: the four files are listed and are regular, non-empty files that are not links, and neither
    // "failure.json" nor a ".partial" file is there.
    bool complete = false;
    // The four sizes, read in the same step as the file tests; empty when not complete.
    std::map<std::string, std::int64_t> sizes;
    // The validated metadata, read last; absent when unreadable, with the message reading it raised.
    std::optional<Json> metadata;
    std::string metadata_error;

    // The metadata, or the failure reading it raised.
    const Json& require_metadata() const;
};

// "[sha256sum {4 paths} && echo :hashed; ]if [ -d R ] && [ ! -L R ]; then echo :listing && ls -1 R && echo
// :listed; fi; if {file tests}; then echo :complete && stat -c %s {path} && ... && echo :sized; fi; echo
// :metadata; cat R/metadata.json; echo; echo :end". Every step after `;` runs whatever the earlier ones did,
// so the command always ends with its final marker and is judged by its sections, never by its exit status.
std::string recording_state_command(const std::string& remote, bool with_checksums);
// Reads that command's answer. A cut answer (no final marker) or a malformed section other than the metadata
// raises the device-data message; unreadable metadata is kept in `metadata_error`.
RecordingState read_recording_state(const std::string& remote, std::string_view output, bool with_checksums);
// Runs the command on the device (with the hashing time limit when checksums are asked for).
RecordingState recording_state(AdbBridge& adb, const std::string& remote, bool with_checksums = false);

// "test -s {partial} && mv {partial} {target} && echo renamed && echo :metadata && cat {target} && echo &&
// echo :end": `write_metadata`'s rename, done only when the pushed file is there and not empty, confirmed by
// its marker, and the file read back right after it in the same command.
std::string metadata_replace_command(const std::string& partial, const std::string& target);

// SHA-256 lines ("{value}  {remote}/{name}") for exactly the `wanted` names, each once; anything else raises
// `message` (the device-data message unless given). With `path_required`, a line must name its file by the
// whole path, not by the bare name.
std::map<std::string, std::string> checksum_lines(const std::string& remote,
                                                  const std::vector<std::string>& lines,
                                                  const std::vector<std::string>& wanted,
                                                  const char* message = DEVICE_DATA_CHECK_MESSAGE,
                                                  bool path_required = false);

// The four sizes `stat -c %s` printed, one per line in the order of FILES: a line that is not a decimal
// number raises the device-data message, a count other than four or a size of 0 the device-read message.
std::map<std::string, std::int64_t> size_lines(const std::vector<std::string>& lines);

// Metadata text parsed and validated; text that is not JSON raises the device metadata message.
Json metadata_text(std::string_view text);

// The metadata between a ":metadata" line at `start` and the final ":end" line: parsed and validated, or
// nullopt when that section is not there. Text that is not JSON raises the device metadata message.
std::optional<Json> metadata_section(const std::vector<std::string>& lines, std::size_t start);

}  // namespace merovane
