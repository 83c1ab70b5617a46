/*
 * Decides which names, ids and metadata count as a valid recording, issues new unit ids and
 * reduces a unit's file list to one SHA-256. The text matchers at the top answer with false or
 * nothing, while the functions built on them raise ImportFailure with the message of the failed
 * rule. Metadata passes through validate_metadata before recording_files reads its names. The JSON
 * form of unit_files_sha256 converts its records and hands them to the map form, which checks ids,
 * paths, sizes and hashes before anything is hashed. No state is kept between calls.
 */
#include "core/recording.h"

#include <algorithm>
#include <cstdio>

#include "core/char_class.h"
#include "core/checksum.h"
#include "core/errors.h"
#include "core/iso_time.h"
#include "platform/env.h"
#include "platform/random.h"

namespace merovane {

namespace {

constexpr const char* SITE_MESSAGE = "事業所の設定に誤りがあります。管理者に確認してください。";
constexpr const char* DATE_MESSAGE = "録画日時を読み込めません。管理者に確認してください。";
constexpr const char* SCHEMA_MESSAGE =
    "この録画には対応していません。管理者にアプリのバージョンを確認してもらってください。";
constexpr const char* UNIT_MESSAGE = "録画情報を読み込めません。管理者に確認してください。";
constexpr const char* SITE_ID_MESSAGE = "録画情報の事業所IDを読み込めません。管理者に確認してください。";
constexpr const char* FILES_MESSAGE =
    "録画情報に記載されたファイルが揃っていません。管理者に確認してください。";
constexpr const char* UNSAFE_MESSAGE =
    "録画情報に安全でないファイル名が含まれています。管理者に確認してください。";
constexpr const char* METADATA_MESSAGE =
    "録画情報にmetadata.jsonが含まれていません。管理者に確認してください。";
constexpr const char* PREVIEW_MESSAGE = "録画のプレビュー情報を読み込めません。管理者に確認してください。";
constexpr const char* AUDIO_MESSAGE = "録画の音声プレビュー情報を読み込めません。管理者に確認してください。";
constexpr const char* DIGEST_MESSAGE = "撮影単位のファイル一覧を作成できません。管理者に確認してください。";

// A value that is not a string is never found, so null, numbers and objects fail every membership
// test below.
bool is_string_in(const Json& value, const Json& entries) {
    return value.is_string() && std::find(entries.begin(), entries.end(), value) != entries.end();
}

bool absent_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null();
}

}  // namespace

bool is_clip_name(std::string_view text) {
    // rec-YYYYMMDDThhmmss.mmmZ
    return chars::take(text, "rec-") && chars::take_stamp(text, 'T') && chars::take(text, ".") &&
           chars::take(text, 3, chars::digit) && text == "Z";
}

// Uppercase digits are refused, so equal hashes are also equal as text.
bool is_hash(std::string_view text) {
    return chars::span_of(text, 64, 64, chars::lower_hex);
}

bool is_unit_id(std::string_view text) {
    // "unit_" + site id + "_" + YYYYMMDD "T" + 9 digits of time + "Z_" + 8 Crockford characters. The tail
    // has a fixed length, so the site id (which may hold "_" itself) is what lies between.
    static constexpr std::size_t TAIL = 1 + 8 + 1 + 9 + 2 + 8;
    // The size test leaves at least one character for the site id and keeps the subtraction below
    // from wrapping around. After "unit_", the text "local_tokyo_20240501T093000123Z_ABCDEFGH" has
    // 40 characters; less the 29 of the tail, 11 remain for "local_tokyo".
    if (!chars::take(text, "unit_") || text.size() <= TAIL) return false;
    if (!is_site_id(text.substr(0, text.size() - TAIL))) return false;
    std::string_view tail = text.substr(text.size() - TAIL);
    const auto crockford = [](char c) {
        return chars::digit(c) || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
    };
    return chars::take(tail, "_") && chars::take(tail, 8, chars::digit) && chars::take(tail, "T") &&
           chars::take(tail, 9, chars::digit) && chars::take(tail, "Z_") && chars::take(tail, 8, crockford) &&
           tail.empty();
}

// The result is a view into the caller's text and must not outlive it.
std::optional<std::string_view> unit_id_site(std::string_view unit_id) {
    // "_" + 19 characters of time + "_" + 8 characters of suffix follow the site part.
    static constexpr std::size_t TAIL = 1 + 19 + 1 + 8;
    if (!is_unit_id(unit_id)) return std::nullopt;
    // 5 is the length of "unit_". The full check above guarantees that the text is longer than
    // prefix and tail together.
    return unit_id.substr(5, unit_id.size() - 5 - TAIL);
}

bool is_site_id(std::string_view text) {
    const auto rest = [](char c) { return chars::lower_alnum(c) || c == '_' || c == '-'; };
    // One leading letter or digit plus up to 63 more characters gives 1 to 64 in total. The empty
    // test comes first because front() and substr(1) need a character.
    return !text.empty() && chars::lower_alnum(text.front()) && chars::span_of(text.substr(1), 0, 63, rest);
}

// Only builds the path; no folder is created here.
std::filesystem::path default_output() {
    return platform::home_directory() / "Downloads" / "Merovane" / "Darida";
}

std::size_t code_point_count(std::string_view utf8) {
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so a three-byte character such
    // as "録" counts once. Malformed text is not detected.
    return static_cast<std::size_t>(std::count_if(
        utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

std::string create_unit_id(std::string_view site_id, const Json& created_at) {
    if (!is_site_id(site_id)) throw ImportFailure(SITE_MESSAGE);
    std::string text;
    if (created_at.is_string()) {
        text = created_at.get<std::string>();
    } else if (created_at.is_number_integer()) {
        text = created_at.dump();  // a number is read as its decimal text, e.g. a basic-form date
    }
    std::string replaced;
    for (char c : text) {
        // "2024-05-01T09:30:00Z" is handed to the parser as "2024-05-01T09:30:00+00:00".
        if (c == 'Z') {
            replaced += "+00:00";
        } else {
            replaced.push_back(c);
        }
    }
    auto micros = iso_time::parse_utc_micros(replaced);
    if (!micros) throw ImportFailure(DATE_MESSAGE);
    auto parts = iso_time::utc_parts(*micros);
    if (!parts) throw ImportFailure(DATE_MESSAGE);
    char time_part[32];
    // Microseconds are cut, not rounded: 123999 becomes "123". The digit counts must stay in step
    // with the fixed tail that is_unit_id expects.
    std::snprintf(time_part, sizeof time_part, "%04d%02d%02dT%02d%02d%02d%03dZ", parts->year, parts->month,
                  parts->day, parts->hour, parts->minute, parts->second, parts->microsecond / 1000);
    std::string suffix;
    for (int i = 0; i < 8; ++i) {
        // The alphabet has 32 symbols without I, L, O and U, the same set is_unit_id accepts, so a
        // new id passes that check.
        suffix.push_back(
            UNIT_ALPHABET[platform::secure_random_below(static_cast<std::uint32_t>(UNIT_ALPHABET.size()))]);
    }
    return "unit_" + std::string(site_id) + "_" + time_part + "_" + suffix;
}

bool valid_recording_path(std::string_view name) {
    if (name.empty() || code_point_count(name) > MAX_PATH_CHARACTERS) return false;
    for (char c : name) {
        // The cast matters where char is signed: bytes of non-ASCII characters would be negative,
        // compare below 0x20 and be refused.
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (name.front() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string_view part =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty part covers both "a//b" and a trailing slash: for "a/" the second round starts
        // at the end of the text and finds nothing.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

const Json& validate_metadata(const Json& metadata) {
    // The order of these tests matters: the key is read only once the value is known to be an
    // object that holds it, and as text only once it is a string.
    const bool schema_ok =
        metadata.is_object() && metadata.contains("schema") && metadata["schema"].is_string() &&
        std::find(RECORDING_SCHEMAS.begin(), RECORDING_SCHEMAS.end(),
                  metadata["schema"].get_ref<const std::string&>()) != RECORDING_SCHEMAS.end();
    if (!schema_ok) throw ImportFailure(SCHEMA_MESSAGE);
    // A null unit_id or site_id is treated like a missing one; any other value must be well
    // formed.
    if (!absent_or_null(metadata, "unit_id")) {
        const Json& unit = metadata["unit_id"];
        if (!unit.is_string() || !is_unit_id(unit.get_ref<const std::string&>()))
            throw ImportFailure(UNIT_MESSAGE);
    }
    if (!absent_or_null(metadata, "site_id")) {
        const Json& site = metadata["site_id"];
        if (!site.is_string() || !is_site_id(site.get_ref<const std::string&>()))
            throw ImportFailure(SITE_ID_MESSAGE);
    }
    auto files_it = metadata.find("files");
    if (files_it == metadata.end() || !files_it->is_array() || files_it->empty() ||
        files_it->size() > MAX_RECORDING_FILES) {
        throw ImportFailure(FILES_MESSAGE);
    }
    const Json& files = *files_it;
    // Compares every pair, at most 499,500 for 1000 entries, which the size limit above keeps
    // bounded. Entries may still be of any JSON type here, so duplicates are reported before
    // unsafe names.
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            if (files[i] == files[j]) throw ImportFailure(FILES_MESSAGE);
        }
    }
    for (const auto& entry : files) {
        if (!entry.is_string() || !valid_recording_path(entry.get_ref<const std::string&>())) {
            throw ImportFailure(UNSAFE_MESSAGE);
        }
    }
    if (metadata["schema"] == DARIDA_SCHEMA) {
        // Equal size plus every expected name present means exactly these four files, in any
        // order. This relies on duplicates having been refused above.
        bool exact = files.size() == FILES.size() &&
                     std::all_of(FILES.begin(), FILES.end(),
                                 [&](std::string_view f) { return is_string_in(Json(f), files); });
        if (!exact) throw ImportFailure(FILES_MESSAGE);
    }
    if (!is_string_in(Json("metadata.json"), files)) throw ImportFailure(METADATA_MESSAGE);
    auto preview = metadata.find("preview_file");
    // Without the key, "rgb.mp4" must be listed. A key that is present must name a listed file, so
    // null is refused here, unlike in the other optional fields.
    if (preview == metadata.end() ? !is_string_in(Json("rgb.mp4"), files) : !is_string_in(*preview, files)) {
        throw ImportFailure(PREVIEW_MESSAGE);
    }
    if (!absent_or_null(metadata, "preview_audio_file") &&
        !is_string_in(metadata["preview_audio_file"], files)) {
        throw ImportFailure(AUDIO_MESSAGE);
    }
    // Returns the caller's own object, so the reference is valid only as long as the argument
    // lives.
    return metadata;
}

std::vector<std::string> recording_files(const Json& metadata) {
    validate_metadata(metadata);
    std::vector<std::string> files;
    // Validation has shown that each entry is a string, so the conversion cannot fail on its type.
    for (const auto& entry : metadata["files"]) files.push_back(entry.get<std::string>());
    return files;
}

namespace {

// Differs from valid_recording_path: a backslash inside the path is accepted but counts as a
// separator when looking for "..", so "a\..\b" is refused while "a..b" passes. Only the working
// copy is changed; the digest takes the path as given.
bool valid_digest_path(const std::string& path) {
    if (path.empty() || code_point_count(path) > MAX_PATH_CHARACTERS) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    std::string normalised = path;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = normalised.find('/', start);
        if (normalised.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") ==
            0) {
            return false;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

std::string unit_files_sha256(std::string_view unit_id, const FileDigests& files) {
    if (!is_unit_id(unit_id) || files.empty() || files.size() > MAX_RECORDING_FILES)
        throw ImportFailure(DIGEST_MESSAGE);
    Json list = Json::array();
    // std::map orders UTF-8 keys bytewise, which is code point order.
    for (const auto& [path, digest] : files) {
        // A size of zero is refused too, so an empty file cannot be part of a digest.
        if (!valid_digest_path(path) || digest.size <= 0 || !is_hash(digest.sha256))
            throw ImportFailure(DIGEST_MESSAGE);
        list.push_back(Json{{"path", path}, {"bytes", digest.size}, {"sha256", digest.sha256}});
    }
    // The unit id is part of the hashed text, so the same files under another unit id give another
    // digest.
    Json document{{"unit_id", std::string(unit_id)}, {"files", std::move(list)}};
    return sha256_hex(json_text::canonical_compact(document));
}

std::string unit_files_sha256(std::string_view unit_id, const Json& files) {
    if (!files.is_object()) throw ImportFailure(DIGEST_MESSAGE);
    FileDigests digests;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const Json& record = it.value();
        if (!record.is_object() || !record.contains("size") || !record.contains("sha256")) {
            throw ImportFailure(DIGEST_MESSAGE);
        }
        const Json& size = record["size"];
        const Json& hash = record["sha256"];
        if (!(size.is_number_integer() || size.is_number_unsigned()) || !hash.is_string()) {
            throw ImportFailure(DIGEST_MESSAGE);
        }
        // 9223372036854775808 and above do not fit the signed size and would turn negative in the
        // conversion below.
        if (size.is_number_unsigned() && size.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw ImportFailure(DIGEST_MESSAGE);
        }
        // The map sorts the paths, so the order of keys in the JSON object does not affect the
        // digest.
        digests[it.key()] = FileDigest{size.get<std::int64_t>(), hash.get<std::string>()};
    }
    return unit_files_sha256(unit_id, digests);
}

}  // namespace merovane
