// The site's library of verified recording folders on this PC: where a site's recordings directory lives, how
// one folder is read into a display record, and the listing in shooting order. Reading never hashes: it looks
// at metadata.json, the folder listing and file attributes only, so it is cheap enough for the user-interface
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace merovane {

inline constexpr const char* UNKNOWN_SHOOTING_TIME = "撮影日時を確認できません";
// The longest recorded length shown as it is (7 days); anything beyond is treated as unknown.
inline constexpr std::int64_t MAX_DURATION_MS = 604800000;

// Display record of one readable recording folder (its name is the unit id).
struct Recording {
    std::filesystem::path path;
    std::string unit_id;
    std::string created_text;   // local "%Y/%m/%d %H:%M:%S", or UNKNOWN_SHOOTING_TIME
    std::string sort_key;       // shooting order, compared as text
    std::string duration_text;  // "H:MM:SS", hours unpadded
    std::filesystem::path preview_path;
    std::optional<std::filesystem::path> preview_audio_path;
    std::int64_t duration_ms = 0;  // the milliseconds duration_text is made of
    std::uint64_t size_bytes = 0;  // all listed files together
    std::string caption;           // first line of the metadata's title, else of its note; may be empty

    bool operator==(const Recording&) const = default;
};

// "{root}/{site_id}/recordings", created with any missing parents. The root defaults to "data" beside the
// settings file. Raises ImportFailure for a malformed site id, or when the directory or any folder above it
// is a link (no system link is accepted).
std::filesystem::path recordings_directory(const std::string& site_id,
                                           const std::optional<std::filesystem::path>& root = std::nullopt);

// Reads one recording folder after six checks, in order: the folder itself (a real directory named as a unit
// id), its metadata.json (a regular file of at most 1 MiB), the metadata rules, the exact file set without
// links, every listed file non-empty, and the metadata's unit id equal to the folder name. Raises
// ImportFailure with the first failing check's message; json_text::ParseError when metadata.json is not UTF-8
// JSON; file-system errors pass on.
Recording read_recording(const std::filesystem::path& directory);

// Every readable recording directly inside `root`, ordered by (sort_key, unit_id). Folders that fail to read
// are left out silently; an absent root, a link or a plain file gives an empty list. An error listing the
// root itself (no permission, for example) passes on as std::filesystem::filesystem_error.
std::vector<Recording> scan_recordings(const std::filesystem::path& root);

// Display helpers, exposed for the list and for tests.
// "{hours}:{MM}:{SS}" of the whole seconds in `actual_duration_ms`; "0:00:00" for anything that is not a
// number from 0 to MAX_DURATION_MS (booleans are not numbers here).
std::string duration_text(const Json& actual_duration_ms);
// The milliseconds of `actual_duration_ms` that duration_text shows: 0 for anything out of range.
std::int64_t duration_ms(const Json& actual_duration_ms);
// The first line of the metadata's "title", else of its "note", trimmed of blanks; empty when neither is text
// with something in it.
std::string caption_of(const Json& metadata);
// Shooting time of a metadata object in local time, or UNKNOWN_SHOOTING_TIME when it is missing, unparsable,
// out of range, or an E2 recording dated before 2000 (a device whose clock was never set).
std::string created_text(const Json& metadata);

}  // namespace merovane
