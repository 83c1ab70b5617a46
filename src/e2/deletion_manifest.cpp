/*
 * Ties a deletion's names on the card to the content of its manifest through one digest.
 * manifest_digest hashes the sizes and hashes, pending_path and manifest_path put a digest into
 * the names, and the two name parsers take it out again. parse_manifest then recomputes it from
 * the manifest's own maps and accepts the text only when both agree. Writer and reader must
 * therefore change together: a new line layout, file order or name pattern would make manifests
 * already on a card unreadable.
 */
#include "e2/deletion_manifest.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/char_class.h"
#include "core/checksum.h"
#include "core/json_text.h"
#include "core/recording.h"
#include "e2/deletion_commands.h"
#include "e2/e2_recording.h"
#include "e2/usb_device.h"

namespace merovane::e2 {

namespace {

// A manifest names at most fourteen files; anything much larger is not one.
constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;

bool is_native_file(std::string_view path) {
    return std::find(NATIVE_FILES.begin(), NATIVE_FILES.end(), path) != NATIVE_FILES.end();
}

// kind "-" YYYYMMDD_hhmmss "-" 64 hex, then ".tmp" when `temporary_allowed`, and nothing else.
std::optional<DeletionName> parse_name(std::string_view rest, bool temporary_allowed) {
    // An unknown kind leaves `kind` empty, which the check after the loop refuses. The "-" is part
    // of the match, so "deleted-" is not taken for "delete".
    DeletionName parsed;
    for (std::string_view kind : {"delete", "discard", "reject"}) {
        if (rest.starts_with(kind) && rest.substr(kind.size()).starts_with("-")) {
            parsed.kind = std::string(kind);
            rest.remove_prefix(kind.size() + 1);
            break;
        }
    }
    const std::string_view name_start = rest;
    std::string_view digest;
    if (parsed.kind.empty() || !chars::take_stamp(rest, '_')) return std::nullopt;
    // take_stamp shortens `rest` from the front, so the recording name is what vanished: with 80
    // characters before and 65 after, the first 15 are the name.
    parsed.recording_name = std::string(name_start.substr(0, name_start.size() - rest.size()));
    if (!chars::take(rest, "-") || !chars::take(rest, 64, chars::lower_hex, &digest)) return std::nullopt;
    parsed.digest = std::string(digest);
    // When the suffix is not allowed, ".tmp" stays in `rest` and the next check refuses the name.
    parsed.temporary = temporary_allowed && chars::take(rest, ".tmp");
    if (!rest.empty()) return std::nullopt;
    return parsed;
}

}  // namespace

// A manifest's name also starts with ".e2-", but is refused here because "manifest" is not a kind.
std::optional<DeletionName> parse_pending_name(std::string_view name) {
    if (!chars::take(name, ".e2-")) return std::nullopt;
    return parse_name(name, false);
}

std::optional<DeletionName> parse_manifest_name(std::string_view name) {
    if (!chars::take(name, ".e2-manifest-")) return std::nullopt;
    return parse_name(name, true);
}

// A new prefix needs its own line here, or it would be labelled "discard".
std::string kind_of_prefix(std::string_view prefix) {
    if (prefix == DELETE_PREFIX) return "delete";
    if (prefix == REJECT_PREFIX) return "reject";
    return "discard";
}

std::string pending_path(std::string_view kind, std::string_view recording_name, std::string_view digest) {
    return std::string(ROOT) + "/.e2-" + std::string(kind) + "-" + std::string(recording_name) + "-" +
           std::string(digest);
}

// Gives the final name only; rename_recording adds ".tmp" itself while the text is being written.
std::string manifest_path(std::string_view kind, std::string_view recording_name, std::string_view digest) {
    return std::string(ROOT) + "/.e2-manifest-" + std::string(kind) + "-" + std::string(recording_name) +
           "-" + std::string(digest);
}

namespace detail {

std::string manifest_digest(const SizeMap& sizes, const HashMap& hashes) {
    // Checked from the side of `sizes` only: an extra entry in `hashes` is ignored and does not
    // alter the digest. parse_manifest rules such entries out before it calls this.
    for (const auto& [file, size] : sizes) {
        if (!is_native_file(file) || !hashes.contains(file)) {
            throw std::invalid_argument("manifest maps must name native files with a hash each");
        }
    }
    std::string lines;
    // Walks NATIVE_FILES, not the map, so the digest does not depend on the map's sorting. Files
    // missing from `sizes` are skipped, which lets a "reject" cover only part of the set.
    for (auto file : NATIVE_FILES) {
        const auto found = sizes.find(std::string(file));
        if (found == sizes.end()) continue;
        lines +=
            std::string(file) + "\t" + std::to_string(found->second) + "\t" + hashes.at(found->first) + "\n";
    }
    return sha256_hex(lines);
}

std::string manifest_payload(std::string_view kind, std::string_view recording_name, const SizeMap& sizes,
                             const HashMap& hashes, const std::optional<std::string>& unit_id) {
    Json sha256 = Json::object();
    for (const auto& [file, value] : hashes) sha256[file] = value;
    Json size_map = Json::object();
    for (const auto& [file, size] : sizes) size_map[file] = size;
    Json manifest = Json::object();
    manifest["kind"] = std::string(kind);
    manifest["recording_name"] = std::string(recording_name);
    manifest["schema"] = std::string(MANIFEST_SCHEMA);
    manifest["sha256"] = std::move(sha256);
    manifest["sizes"] = std::move(size_map);
    // The key is left out, not written as null, because parse_manifest refuses a `unit_id` that is
    // not a string.
    if (unit_id) manifest["unit_id"] = *unit_id;
    return json_text::canonical_ascii(manifest);
}

std::optional<ManifestContent> parse_manifest(std::string_view text, std::string_view kind,
                                              std::string_view recording_name, std::string_view digest) {
    Json value;
    try {
        value = json_text::parse_strict(text, MAX_MANIFEST_BYTES);
    } catch (const json_text::ParseError&) {
        return std::nullopt;
    }
    if (!value.is_object() || !value.contains("sizes") || !value.contains("sha256")) return std::nullopt;
    const auto text_member = [&](const char* key, std::string_view expected) {
        const auto found = value.find(key);
        return found != value.end() && found->is_string() && found->get<std::string>() == expected;
    };
    // The digest covers only sizes and hashes, so the schema, kind and recording name have to be
    // compared separately.
    if (!text_member("schema", MANIFEST_SCHEMA) || !text_member("kind", kind) ||
        !text_member("recording_name", recording_name)) {
        return std::nullopt;
    }
    const Json& size_values = value["sizes"];
    const Json& hash_values = value["sha256"];
    if (!size_values.is_object() || !hash_values.is_object()) return std::nullopt;
    const bool reject = kind == "reject";
    SizeMap sizes;
    for (const auto& [file, size] : size_values.items()) {
        if (!is_native_file(file) || !size.is_number_integer()) return std::nullopt;
        // The range is tested before the conversion to signed: 9223372036854775807 passes,
        // 9223372036854775808 is refused.
        if (size.is_number_unsigned() &&
            size.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        const auto bytes = size.get<std::int64_t>();
        // A size of 0 is accepted only for "reject"; a "delete" or "discard" needs at least one
        // byte in each file.
        if (bytes < 0 || (!reject && bytes == 0)) return std::nullopt;
        sizes[file] = bytes;
    }
    // Each key has passed is_native_file and map keys are unique, so comparing the counts is
    // enough to show that no file is missing.
    if (!reject && sizes.size() != NATIVE_FILES.size()) return std::nullopt;
    HashMap hashes;
    for (const auto& [file, hash] : hash_values.items()) {
        if (!sizes.contains(file) || !hash.is_string() || !is_hash(hash.get<std::string>()))
            return std::nullopt;
        hashes[file] = hash.get<std::string>();
    }
    // Each hash belongs to a file in `sizes`, so equal counts mean equal sets; three sizes with
    // two hashes stop here. manifest_digest relies on this, since it throws std::invalid_argument
    // for a file without a hash.
    if (hashes.size() != sizes.size()) return std::nullopt;
    std::optional<std::string> unit_id;
    if (const auto unit = value.find("unit_id"); unit != value.end()) {
        if (!unit->is_string() || !is_unit_id(unit->get<std::string>())) return std::nullopt;
        unit_id = unit->get<std::string>();
    }
    if (manifest_digest(sizes, hashes) != digest) return std::nullopt;
    return ManifestContent{std::move(sizes), std::move(hashes), std::move(unit_id)};
}

// `digest` comes from the caller, not from the file, so a well-formed manifest describing other
// sizes or hashes is refused as well. All refusals give the same message, whichever rule failed.
ManifestContent read_manifest(AdbBridge& adb, const std::string& path, std::string_view kind,
                              std::string_view recording_name, std::string_view digest) {
    auto maps = parse_manifest(adb.shell(commands::read_manifest(path)), kind, recording_name, digest);
    if (!maps) throw ImportFailure(MANIFEST_MESSAGE);
    return std::move(*maps);
}

}  // namespace detail

}  // namespace merovane::e2
