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

// What `stat -c` prints for a file: size, device, inode, modification time, status-change time. Equal lines
// show that the file was neither replaced nor written in between.
inline constexpr std::string_view STAT_FORMAT = "%s|%d|%i|%y|%z";

struct RecordingState {
    // The device's SHA-256 of the four files, computed first in the command (only when asked for).
    std::optional<std::map<std::string, std::string>> checksums;
    // Finished: the four files are listed and are regular, non-empty files that are not links, and neither
    // "failure.json" nor a ".partial" file is there.
    bool complete = false;
    // The four sizes, read in the same step as the file tests; empty when not complete.
    std::map<std::string, std::int64_t> sizes;
    // metadata.json's signature ("%s|%d|%i|%y|%z" of stat) taken just before it was read; empty when not
    // complete. A write of the unit id goes ahead only while the file still has it.
    std::string metadata_signature;
    // The validated metadata, read last; absent when unreadable, with the message reading it raised.
    std::optional<Json> metadata;
    std::string metadata_error;

    // The metadata, or the failure reading it raised.
    const Json& require_metadata() const;
};

// Reads the answer about one recording: "[{hash lines}\n:hashed\n][:listing\n{names}\n:listed\n]
// [:complete\n{4 sizes}\n:sized\n]:metadata\n{metadata.json}\n:end". A cut answer (no final marker) or a
// malformed section other than the metadata raises the device-data message; unreadable metadata is kept in
// `metadata_error`.
RecordingState read_recording_state(const std::string& remote, std::string_view output, bool with_checksums);

// One recording to look at in a command that looks at several under one root; with `with_checksums` the
// device hashes its four files first, so what the look says after that was read after the hashing.
struct RecordingLook {
    std::string name;
    bool with_checksums = false;
};

// The answer of such a command: the serial the device printed for itself (empty when it printed none or
// more than one line) and one state per look, in the looks' order.
struct RecordingLooks {
    std::string serial;
    std::vector<RecordingState> states;
};

// "getprop ro.serialno; echo :serial; r={root}; s() { ... echo :end-{boundary}; }; s {name}[ h]; ...":
// the device's own serial first, then a shell function run once per look that prints the sections
// read_recording_state reads, each look's answer closed by a line naming `boundary`. The boundary is drawn
// afresh for each command, so no file the device holds can close an answer early. Every step after `;`
// runs whatever the earlier ones did: the command is judged by its sections, never by its exit status.
std::string recordings_look_command(const std::string& root, const std::vector<RecordingLook>& looks,
                                    const std::string& boundary);
// Reads that command's answer: exactly one closed answer per look, nothing after the last one.
RecordingLooks read_recordings_look(const std::string& root, const std::vector<RecordingLook>& looks,
                                    const std::string& boundary, std::string_view output);
// Runs one look command on the device (with the hashing time limit when any look hashes). The caller keeps
// the command within SHELL_COMMAND_LIMIT (see look_batches).
RecordingLooks look_at_recordings(AdbBridge& adb, const std::string& root,
                                  const std::vector<RecordingLook>& looks);
// The names split into batches whose look commands (without hashing) stay within SHELL_COMMAND_LIMIT: what a
// look asks is split into several commands rather than grown past the request limit.
std::vector<std::vector<RecordingLook>> look_batches(const std::string& root,
                                                     const std::vector<std::string>& names);

// "{guards} && rm -f -- P && printf %s {text} > P && test -s P && mv P T && echo renamed && echo :metadata &&
// cat T && echo && echo :end" (P the partial file beside T, the recording's metadata.json): the unit-id write
// in one command when the text is small enough to travel in it. The rename is done only when the partial file
// is there and not empty, confirmed by its marker, and the file read back right after it in the same command.
std::string metadata_write_command(const std::string& remote, const std::string& text,
                                   const WriteGuard& guard);
// "{guards} && test -s P && mv P T && echo renamed && ...": the same rename after P was pushed.
std::string metadata_replace_command(const std::string& remote, const WriteGuard& guard);
// "{guards} && echo unchanged": the guards alone, asked before a push, which tests nothing itself. Empty
// without guards.
std::string metadata_guard_command(const std::string& remote, const WriteGuard& guard);
// The guards' shell tests joined by " && " (empty without guards): the device prints the expected serial for
// itself, and metadata.json still has the signature it had when it was read (else "changed" is printed and
// the shell ends).
std::string write_guard_tests(const std::string& target, const WriteGuard& guard);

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
