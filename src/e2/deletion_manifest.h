// The record an E2 deletion leaves on the card before it removes anything: which files, with which size and
// SHA-256, the deletion may remove. Its digest is part of the pending folder's and the manifest's names, so
// any PC that finds either can tell exactly what was proven equal elsewhere. Pure functions, plus the one
// device read of a manifest, which refuses anything but a complete, consistent manifest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/adb.h"

namespace merovane::e2 {

inline constexpr std::string_view DELETE_PREFIX = ".e2-delete-";
inline constexpr std::string_view DISCARD_PREFIX = ".e2-discard-";
inline constexpr std::string_view REJECT_PREFIX = ".e2-reject-";
inline constexpr std::string_view MANIFEST_SCHEMA = "merovane.e2.delete.v1";

inline constexpr const char* MANIFEST_MESSAGE = "E2の削除再開情報を確認できないため、録画を保持しました。";

using SizeMap = std::map<std::string, std::int64_t>;
using HashMap = std::map<std::string, std::string>;

// What a pending folder or manifest name says about the deletion it belongs to.
struct DeletionName {
    std::string kind;  // "delete", "discard" or "reject"
    std::string recording_name;
    std::string digest;
    bool temporary = false;  // a manifest still named ".tmp"
};

// ".e2-" kind "-" recording name "-" digest, kind one of "delete", "discard" and "reject".
std::optional<DeletionName> parse_pending_name(std::string_view name);
// ".e2-manifest-" kind "-" recording name "-" digest, with ".tmp" while it is written.
std::optional<DeletionName> parse_manifest_name(std::string_view name);

// "delete" for DELETE_PREFIX, "reject" for REJECT_PREFIX, "discard" for anything else.
std::string kind_of_prefix(std::string_view prefix);

// Device paths under the card of one deletion.
std::string pending_path(std::string_view kind, std::string_view recording_name, std::string_view digest);
std::string manifest_path(std::string_view kind, std::string_view recording_name, std::string_view digest);

// What a valid manifest says.
struct ManifestContent {
    SizeMap sizes;
    HashMap hashes;
    std::optional<std::string> unit_id;  // only when the manifest names one
};

namespace detail {

// SHA-256 of one "path TAB size TAB sha256 LF" line per file of `sizes`, in NATIVE_FILES order. Throws
// std::invalid_argument when a file is not native or has no hash.
std::string manifest_digest(const SizeMap& sizes, const HashMap& hashes);

// One line of JSON: sorted keys, no blanks, non-ASCII escaped, no final line feed. A "delete" carries the
// unit id as `unit_id`, so that whichever PC resumes it can ask Drive about that unit before removing
// anything; a "discard" carries it so that the session finishing it can remove that unit's review copy.
std::string manifest_payload(std::string_view kind, std::string_view recording_name, const SizeMap& sizes,
                             const HashMap& hashes, const std::optional<std::string>& unit_id = std::nullopt);

// The content of a manifest text, or nothing when any rule fails: schema, kind and name as expected; for
// "reject" a subset of the native files with sizes of 0 or more, otherwise exactly the fourteen with positive
// sizes; hashes for exactly the same files; a `unit_id`, when present, a valid unit id; and the digest of the
// maps equal to `digest`.
std::optional<ManifestContent> parse_manifest(std::string_view text, std::string_view kind,
                                              std::string_view recording_name, std::string_view digest);

// Reads the manifest at `path` from the device ("cat" only when it is a regular file, not a link) and
// validates it with parse_manifest. Raises ImportFailure(MANIFEST_MESSAGE); a missing manifest reads as
// empty text and fails the same way. Bridge failures pass through.
ManifestContent read_manifest(AdbBridge& adb, const std::string& path, std::string_view kind,
                              std::string_view recording_name, std::string_view digest);

}  // namespace detail

}  // namespace merovane::e2
