/*
 * Checks the rules for a recording's metadata, its file paths and ids, the sum of its file sizes
 * and the digest over its file list. The metadata tests start from a valid document and change one
 * or two members, then compare the refusal message. The digest tests rebuild the canonical text by
 * hand and hash it, so that text format is fixed here as well.
 */
#include "core/recording.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "core/checksum.h"
#include "core/errors.h"
#include "core/size_total.h"

namespace merovane {
namespace {

// The rules have separate messages, and the cases below use them to tell which rule refused the
// metadata.
constexpr const char* SCHEMA_MESSAGE =
    "この録画には対応していません。管理者にアプリのバージョンを確認してもらってください。";
constexpr const char* UNIT_MESSAGE = "録画情報を読み込めません。管理者に確認してください。";
constexpr const char* SITE_MESSAGE = "録画情報の事業所IDを読み込めません。管理者に確認してください。";
constexpr const char* FILES_MESSAGE =
    "録画情報に記載されたファイルが揃っていません。管理者に確認してください。";
constexpr const char* UNSAFE_MESSAGE =
    "録画情報に安全でないファイル名が含まれています。管理者に確認してください。";
constexpr const char* METADATA_MESSAGE =
    "録画情報にmetadata.jsonが含まれていません。管理者に確認してください。";
constexpr const char* PREVIEW_MESSAGE = "録画のプレビュー情報を読み込めません。管理者に確認してください。";
constexpr const char* AUDIO_MESSAGE = "録画の音声プレビュー情報を読み込めません。管理者に確認してください。";

// Valid metadata with the exact four files this schema takes; a fifth is refused. It may leave out
// preview_file.
Json darida() {
    return Json::parse(R"({"schema": "merovane.darida.raw.v1", "created_at": "2026-09-10T18:58:32.079Z",
        "files": ["rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"]})");
}

// Valid metadata with files in sub-folders. Unlike darida(), it is refused when preview_file is
// left out.
Json e2() {
    return Json::parse(R"({"schema": "merovane.e2.raw.v1", "files": ["Camera0/video.mp4", "Audio/audio.mp4",
        "metadata.json"], "preview_file": "Camera0/video.mp4", "preview_audio_file": "Audio/audio.mp4"})");
}

struct MetadataCase {
    const char* name;
    Json metadata;
    const char* message;  // nullptr: valid
};

// Null means different things by member: a null unit_id or site_id counts as absent, while a null
// preview_file is refused. files_duplicate still has four entries, so a check of the count alone
// would let it through. A value that is not an object gets the schema message.
std::vector<MetadataCase> metadata_cases() {
    // Takes base by value, so a case changes its own copy and calls can be nested to set two
    // members.
    auto with = [](Json base, const char* key, Json value) {
        base[key] = std::move(value);
        return base;
    };
    auto without = [](Json base, const char* key) {
        base.erase(key);
        return base;
    };
    Json five = darida();
    five["files"].push_back("extra.txt");
    return {
        {"darida_valid", darida(), nullptr},
        {"e2_with_subfolders_valid", e2(), nullptr},
        {"null_unit_and_site_are_absent", with(with(darida(), "unit_id", nullptr), "site_id", nullptr),
         nullptr},
        {"valid_unit_and_site",
         with(with(darida(), "unit_id", "unit_local_20260910T185832079Z_ABCDEFGH"), "site_id", "local"),
         nullptr},
        {"not_an_object", Json::array({1}), SCHEMA_MESSAGE},
        {"unknown_schema", with(darida(), "schema", "merovane.darida.raw.v2"), SCHEMA_MESSAGE},
        {"bad_unit_id", with(darida(), "unit_id", "unit_local_x"), UNIT_MESSAGE},
        {"unit_id_letter_I", with(darida(), "unit_id", "unit_local_20260910T185832079Z_ABCDEFGI"),
         UNIT_MESSAGE},
        {"site_id_upper", with(darida(), "site_id", "Local"), SITE_MESSAGE},
        {"site_id_number", with(darida(), "site_id", 5), SITE_MESSAGE},
        {"files_missing", without(darida(), "files"), FILES_MESSAGE},
        {"files_empty", with(darida(), "files", Json::array()), FILES_MESSAGE},
        {"files_duplicate",
         with(darida(), "files", Json::array({"rgb.mp4", "rgb.mp4", "imu.jsonl", "metadata.json"})),
         FILES_MESSAGE},
        {"file_not_text", with(e2(), "files", Json::array({"metadata.json", 3})), UNSAFE_MESSAGE},
        {"file_unsafe", with(e2(), "files", Json::array({"metadata.json", "../x"})), UNSAFE_MESSAGE},
        {"darida_with_fifth_file", five, FILES_MESSAGE},
        {"no_metadata_entry", with(e2(), "files", Json::array({"Camera0/video.mp4", "Audio/audio.mp4"})),
         METADATA_MESSAGE},
        {"preview_null", with(darida(), "preview_file", nullptr), PREVIEW_MESSAGE},
        {"preview_not_listed", with(darida(), "preview_file", "other.mp4"), PREVIEW_MESSAGE},
        {"e2_default_preview_missing", without(e2(), "preview_file"), PREVIEW_MESSAGE},
        {"audio_not_listed", with(darida(), "preview_audio_file", "a.m4a"), AUDIO_MESSAGE},
        {"audio_not_text", with(darida(), "preview_audio_file", 1), AUDIO_MESSAGE},
    };
}

TEST(ValidateMetadata, RulesApplyInOrderWithTheirMessages) {
    for (const auto& c : metadata_cases()) {
        SCOPED_TRACE(c.name);
        if (c.message == nullptr) {
            // Success returns a reference to the argument itself, not a copy, so the result lives
            // only as long as the metadata passed in.
            EXPECT_EQ(&validate_metadata(c.metadata), &c.metadata);
            continue;
        }
        try {
            validate_metadata(c.metadata);
            ADD_FAILURE() << "accepted";
        } catch (const ImportFailure& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(RecordingFiles, ReturnsStoredOrder) {
    Json metadata = darida();
    // Neither the order in darida() nor alphabetical, so sorting or a fixed list would be noticed.
    metadata["files"] = Json::array({"metadata.json", "imu.jsonl", "rgb.mp4", "frames.jsonl"});
    EXPECT_EQ(recording_files(metadata),
              (std::vector<std::string>{"metadata.json", "imu.jsonl", "rgb.mp4", "frames.jsonl"}));
}

TEST(ValidRecordingPath, AcceptsSafeRelativePathsOnly) {
    // No part between slashes may be empty, "." or "..", which also rules out a leading or
    // trailing slash. A backslash or a tab is refused too. The limit of 240 is inclusive.
    const std::pair<std::string, bool> cases[] = {
        {"rgb.mp4", true},
        {"Camera0/video.mp4", true},
        {"録画/ファイル.mp4", true},
        {std::string(240, 'a'), true},
        {std::string(80, 'a') + std::string(160, 'x'), true},
        {std::string(241, 'a'), false},
        {"../x", false},
        {"/x", false},
        {"a//b", false},
        {"./a", false},
        {"a/.", false},
        {"a\\b", false},
        {"a\tb", false},
        {"", false},
        {"a/", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(valid_recording_path(name), expected) << name;
    // 240 characters of three bytes each are still 240 characters.
    std::string japanese;
    // 720 bytes of UTF-8 in all, so a limit counted in bytes would refuse this.
    for (int i = 0; i < 240; ++i) japanese += "あ";
    EXPECT_TRUE(valid_recording_path(japanese));
    EXPECT_FALSE(valid_recording_path(japanese + "あ"));
}

TEST(Patterns, WholeTextOnly) {
    EXPECT_TRUE(is_clip_name("rec-20260910T185832.079Z"));
    EXPECT_FALSE(is_clip_name("rec-20260910T185832Z"));
    // In some regex engines a closing $ also matches before a final newline; here the newline must
    // make the text fail.
    EXPECT_FALSE(is_clip_name("rec-20260910T185832.079Z\n"));
    EXPECT_FALSE(is_clip_name("xrec-20260910T185832.079Z"));
    // A site id has 1 to 64 characters and may not start with an underscore.
    EXPECT_TRUE(is_site_id("a"));
    EXPECT_TRUE(is_site_id(std::string(64, 'a')));
    EXPECT_FALSE(is_site_id(std::string(65, 'a')));
    EXPECT_FALSE(is_site_id("_a"));
    EXPECT_FALSE(is_hash(std::string(64, 'A')));
    EXPECT_TRUE(is_hash(std::string(64, 'f')));
}

TEST(Patterns, UnitIdsAreJudgedWholeAndInTimeLinearInTheirLength) {
    // Always 29 characters: underscore, 19 of time, underscore, 8 of suffix. What stands between
    // "unit_" and this tail is the site id, even with underscores in it, so unit_a_b-c plus the
    // tail gives a_b-c.
    const std::string tail = "_20260910T185832079Z_ABCDEFGH";
    // The two texts with 50000 repeated characters are the kind of input that makes a backtracking
    // matcher slow or exhausts its stack.
    const std::pair<std::string, bool> cases[] = {
        {"unit_local" + tail, true},
        {"unit_a_b-c" + tail, true},  // "_" and "-" inside the site id
        {"unit_" + std::string(64, 's') + tail, true},
        {"unit_" + std::string(65, 's') + tail, false},
        {"unit_" + tail, false},
        {"unit__a" + tail, false},
        {"unit_local_20260910T185832079Z_ABCDEFGI", false},  // I, L, O and U are not Crockford digits
        {"unit_local_20260910T185832079Z_abcdefgh", false},
        {"unit_local_20260910T18583207Z_ABCDEFGH", false},
        {"unit_local" + tail + "\n", false},
        {"unit_" + std::string(50000, 'a') + tail, false},
        {"unit_" + std::string(50000, '_'), false},
    };
    // Cut to 80 characters so that a failing long case does not flood the output.
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_unit_id(text), expected) << text.substr(0, 80);
    EXPECT_EQ(unit_id_site("unit_a_b-c" + tail), "a_b-c");
}

TEST(SizeTotal, SaturatesInsteadOfWrapping) {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    constexpr auto BIG = std::numeric_limits<std::int64_t>::max();
    // BIG is 2^63 - 1, so two of them give 2^64 - 2, which still fits, one below MAX; 3 more would
    // not. A negative size also yields MAX, so a bad entry makes the total look too large rather
    // than smaller.
    const std::pair<std::map<std::string, std::int64_t>, std::uint64_t> cases[] = {
        {{}, 0},
        {{{"a", 1}, {"b", 2}}, 3},
        {{{"a", BIG}, {"b", BIG}}, 2 * static_cast<std::uint64_t>(BIG)},
        // Wrapped, these three would total 1 byte and pass any free-space check.
        {{{"a", BIG}, {"b", BIG}, {"c", 3}}, MAX},
        {{{"a", 1}, {"b", -1}}, MAX},
    };
    for (const auto& [sizes, expected] : cases) EXPECT_EQ(size_total(sizes), expected);
    // Plain unsigned addition would wrap round to 250 here.
    EXPECT_EQ(add_saturating(MAX - 5, 256), MAX);
    EXPECT_EQ(add_saturating(5, 256), 261u);
}

// Well-formed and all different, so a hash attached to the wrong path changes the digest.
const std::string H1(64, '1'), H2(64, '2'), H3(64, '3'), H4(64, '4');
const std::string UNIT = "unit_local_20260910T185832079Z_ABCDEFGH";

TEST(FilesDigest, IsTheDigestOfTheCanonicalText) {
    FileDigests files{{"rgb.mp4", {4000, H4}},
                      {"metadata.json", {300, H3}},
                      {"imu.jsonl", {20, H2}},
                      {"frames.jsonl", {10, H1}}};
    // The canonical text is compact JSON with sorted keys: bytes, path, sha256 inside an entry,
    // and files before unit_id outside. Entries ascend by path, although the list above is written
    // in reverse. The unit id is part of the text, so the same files under another id give another
    // digest.
    const std::string text = R"({"files":[{"bytes":10,"path":"frames.jsonl","sha256":")" + H1 +
                             R"("},{"bytes":20,"path":"imu.jsonl","sha256":")" + H2 +
                             R"("},{"bytes":300,"path":"metadata.json","sha256":")" + H3 +
                             R"("},{"bytes":4000,"path":"rgb.mp4","sha256":")" + H4 + R"("}],"unit_id":")" +
                             UNIT + R"("})";
    EXPECT_EQ(unit_files_sha256(UNIT, files), sha256_hex(text));
}

TEST(FilesDigest, DoesNotDependOnSuppliedOrder) {
    Json forward = Json::object();
    forward["a.bin"] = {{"size", 1}, {"sha256", H1}};
    forward["b/c.bin"] = {{"size", 2}, {"sha256", H2}};
    forward["日本.bin"] = {{"size", 3}, {"sha256", H3}};
    // Json keeps insertion order, so the two objects really differ in sequence and the digest must
    // not follow it.
    Json backward = Json::object();
    backward["日本.bin"] = forward["日本.bin"];
    backward["b/c.bin"] = forward["b/c.bin"];
    backward["a.bin"] = forward["a.bin"];
    EXPECT_EQ(unit_files_sha256(UNIT, forward), unit_files_sha256(UNIT, backward));
}

TEST(FilesDigest, RefusesBadInput) {
    // Makes a list of one file in which a case spoils a single value; the default path is a valid
    // one.
    auto one = [](Json size, Json hash, std::string path = "a.bin") {
        Json files = Json::object();
        files[path] = {{"size", std::move(size)}, {"sha256", std::move(hash)}};
        return files;
    };
    // Sizes must be integers of at least 1. true and 1.0 are refused although both would convert
    // to 1, and an empty list has no digest.
    const std::pair<const char*, Json> cases[] = {
        {"size_zero", one(0, H1)},
        {"size_negative", one(-1, H1)},
        {"size_boolean", one(true, H1)},
        {"size_float", one(1.0, H1)},
        {"upper_hex", one(1, std::string(64, 'A'))},
        {"short_hex", one(1, std::string(63, 'a'))},
        {"dotdot", one(1, H1, "a\\..\\b")},
        {"absolute", one(1, H1, "/a")},
        {"backslash_absolute", one(1, H1, "\\a")},
        {"empty_path", one(1, H1, "")},
        {"no_files", Json::object()},
    };
    for (const auto& [name, files] : cases) {
        try {
            unit_files_sha256(UNIT, files);
            ADD_FAILURE() << name << " accepted";
        } catch (const ImportFailure& error) {
            EXPECT_STREQ(error.what(), "撮影単位のファイル一覧を作成できません。管理者に確認してください。")
                << name;
        }
    }
    // The file list is good here, so the unit id is what gets refused.
    EXPECT_THROW(unit_files_sha256("unit_bad", one(1, H1)), ImportFailure);
}

}  // namespace
}  // namespace merovane
