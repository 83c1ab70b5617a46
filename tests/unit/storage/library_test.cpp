/*
 * Tests the local library of recordings: the texts shown for length, caption and start time, the
 * reading of one folder into a Recording, the scan of a whole site folder, and the choice of that
 * folder. make_recording builds a complete folder from a metadata object, and the failure tests
 * then damage something in it. read_recording reports a bad folder by throwing, with a message
 * that depends on which check failed first; scan_recordings meets the same kinds of damage and
 * leaves those folders out. Tests that compare start times fix the TZ variable, since the texts
 * are in local time.
 */
#include "storage/library.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "core/errors.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A and B share a timestamp, so the scan test can check the tie between equal start times. C
// starts later, and UNIT_E2 carries the epoch date of an unset clock.
constexpr const char* UNIT_A = "unit_local_20260910T185832079Z_AAAAAAAA";
constexpr const char* UNIT_B = "unit_local_20260910T185832079Z_BBBBBBBB";
constexpr const char* UNIT_C = "unit_local_20260911T090000000Z_CCCCCCCC";
constexpr const char* UNIT_E2 = "unit_local_19700101T000000000Z_EEEEEEEE";

// Sets an environment variable for one scope and puts the old value back.

Json darida_metadata(const std::string& unit_id, const std::string& created_at = "2026-09-10T18:58:32.079Z") {
    return Json{{"schema", "merovane.darida.raw.v1"},
                {"files", {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"}},
                {"created_at", created_at},
                {"actual_duration_ms", 3723999},
                {"unit_id", unit_id},
                {"site_id", "local"}};
}

// An E2-shaped recording: listed files in sub-folders, a separate audio track and a device recording name.
Json e2_metadata(const std::string& unit_id, const std::string& created_at,
                 const std::string& recording_name) {
    // The preview members repeat paths from files, so the video and audio previews point at listed
    // files.
    return Json{{"schema", "merovane.e2.raw.v1"},
                {"unit_id", unit_id},
                {"site_id", "local"},
                {"created_at", created_at},
                {"actual_duration_ms", 5000},
                {"preview_file", "Camera0/video.mp4"},
                {"preview_audio_file", "Audio/audio.mp4"},
                {"files", {"Camera0/video.mp4", "Audio/audio.mp4", "metadata.json"}},
                {"source", {{"device", "tobi-e2"}, {"recording_name", recording_name}}}};
}

// Writes a complete recording folder: every listed file non-empty, metadata.json last.
fs::path make_recording(const fs::path& root, const std::string& name, const Json& metadata) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    for (const auto& file : metadata["files"]) {
        // metadata.json is in its own list; it is skipped here and written below with the real
        // content.
        if (file != "metadata.json")
            write_file(folder / file.get<std::string>(), "bytes of " + file.get<std::string>());
    }
    write_file(folder / "metadata.json", metadata.dump(2));
    return folder;
}

std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportFailure& failure) {
        return failure.message();
    }
    return "(no failure)";
}

TEST(DurationText, WholeSecondsOfAPlausibleLengthOnly) {
    // Milliseconds are divided by 1000 and rounded down: 307000 gives 307 s, which is 0:05:07.
    // Seven days are 7 * 24 * 3600 * 1000 = 604800000 ms, the largest value still shown. The last
    // value is 2^64 - 1, above what a signed 64-bit number can hold. A refused value shows as
    // 0:00:00, the same as a length under one second.
    const std::pair<Json, const char*> cases[] = {
        {3723999, "1:02:03"},   {604800000, "168:00:00"},  // exactly seven days is still shown
        {604800001, "0:00:00"},                            // beyond seven days is not believed
        {43200000, "12:00:00"}, {307000, "0:05:07"},
        {999, "0:00:00"},                                // rounded down to whole seconds
        {1000, "0:00:01"},      {3723999.9, "1:02:03"},  // a fraction of a millisecond is dropped
        {-1, "0:00:00"},        {"3723999", "0:00:00"},  // text is not a number
        {true, "0:00:00"},                               // nor is a boolean
        {nullptr, "0:00:00"},   {Json::parse("18446744073709551615"), "0:00:00"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(duration_text(value), expected) << value.dump();
}

// What tells two recordings apart in the list: the title, else the note, one line of it.
TEST(CaptionOf, FirstLineOfTheTitleElseOfTheNote) {
    // U+3000 is the full-width space of Japanese text, which has to be trimmed like a plain blank.
    // In the multi-line case the two empty lines are passed over, the leading blanks go, and the
    // text stops before the carriage return, leaving 二行目から.
    struct Case {
        Json title;
        Json note;
        const char* expected;
    } cases[] = {
        {"朝の点検", "メモ", "朝の点検"},
        {nullptr, "検品ライン A", "検品ライン A"},
        {"", "ノート", "ノート"},                               // an empty title gives way to the note
        {"\u3000 \t", "ノート", "ノート"},                      // so does one of blanks only
        {"\n\n  二行目から\r\n三行目", nullptr, "二行目から"},  // the first line with something in it
        {"\u3000前後の空白\u3000 ", nullptr, "前後の空白"},
        {12, true, ""},  // neither is text
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        Json metadata = Json::object();
        // A null in the table means that the member is left out of the metadata altogether.
        if (!c.title.is_null()) metadata["title"] = c.title;
        if (!c.note.is_null()) metadata["note"] = c.note;
        EXPECT_EQ(caption_of(metadata), c.expected) << metadata.dump();
    }
}

TEST(CreatedText, LocalTimeOfTheStartAndTheUnsetE2Clock) {
    // POSIX writes the offset with its sign turned round, so JST-9 is nine hours ahead of UTC.
    // 18:58:32Z on the 10th therefore shows as 03:58:32 on the 11th.
    ScopedEnv zone("TZ", "JST-9");
    // The device name marks the clock as one that may be unset; the same epoch time with another
    // device or no source is shown as a real time.
    const Json e2_source = {{"device", "tobi-e2"}, {"recording_name", "19700101_000000"}};
    const Json other_source = {{"device", "darida"}};
    // Worked through for the E2 clock: 1999-12-31T23:30:00-02:00 is 01:30 UTC in the year 2000 and
    // is still refused, while 2000-01-01T00:30:00+02:00 is 22:30 UTC in 1999 and is accepted,
    // shown as 07:30 in Japan. For the upper limit, 9999-12-31T23:00:00Z plus nine hours falls in
    // the year 10000.
    struct Case {
        Json created_at;
        Json source;
        const char* expected;
    } cases[] = {
        {"2026-09-10T18:58:32.079Z", nullptr, "2026/09/11 03:58:32"},
        {"2026-09-10T20:58:32.0799+02:00", nullptr, "2026/09/11 03:58:32"},
        {"2026-09-10T18:58:32", nullptr, "2026/09/10 18:58:32"},  // no offset: already local time
        {"1970-01-01T00:00:00.000Z", e2_source, "撮影日時を確認できません"},
        {"1970-01-01T00:00:00.000Z", nullptr, "1970/01/01 09:00:00"},  // only an E2 clock is distrusted
        {"1970-01-01T00:00:00.000Z", other_source, "1970/01/01 09:00:00"},
        {"2024-05-01T09:30:15.250Z", e2_source, "2024/05/01 18:30:15"},
        // The year as written decides, not the year after conversion to UTC.
        {"1999-12-31T23:30:00-02:00", e2_source, "撮影日時を確認できません"},
        {"2000-01-01T00:30:00+02:00", e2_source, "2000/01/01 07:30:00"},
        {"yesterday", nullptr, "撮影日時を確認できません"},
        {12345, nullptr, "撮影日時を確認できません"},
        {nullptr, nullptr, "撮影日時を確認できません"},
        {"9999-12-31T23:00:00Z", nullptr, "撮影日時を確認できません"},  // local year 10000 cannot be shown
    };
    for (const auto& c : cases) {
        Json metadata = Json::object();
        if (!c.created_at.is_null()) metadata["created_at"] = c.created_at;
        if (!c.source.is_null()) metadata["source"] = c.source;
        EXPECT_EQ(created_text(metadata), c.expected) << metadata.dump();
    }
}

TEST(ReadRecording, DerivesTheDisplayFieldsWithoutOpeningTheMedia) {
    ScopedEnv zone("TZ", "JST-9");
    TempDir dir;
    // The media files hold a few words of text, so a reader that tried to decode them would fail
    // here.
    const fs::path darida = make_recording(dir.path(), UNIT_A, darida_metadata(UNIT_A));
    Recording row = read_recording(darida);
    EXPECT_EQ(row.path, darida);
    EXPECT_EQ(row.unit_id, UNIT_A);
    EXPECT_EQ(row.created_text, "2026/09/11 03:58:32");
    // The sort key is created_at as written, not the local text shown to the user.
    EXPECT_EQ(row.sort_key, "2026-09-10T18:58:32.079Z");
    EXPECT_EQ(row.duration_text, "1:02:03");
    EXPECT_EQ(row.duration_ms, 3723999);
    EXPECT_EQ(row.preview_path, darida / "rgb.mp4");
    EXPECT_FALSE(row.preview_audio_path.has_value());
    // Every listed file counts towards the size, metadata.json too.
    std::uint64_t listed = 0;
    for (const char* name : {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"})
        listed += fs::file_size(darida / name);
    EXPECT_EQ(row.size_bytes, listed);
    EXPECT_EQ(row.caption, "");

    // An E2 whose clock was never set: unknown time, sorted by the device's own recording name.
    const fs::path e2 = make_recording(dir.path(), UNIT_E2,
                                       e2_metadata(UNIT_E2, "1970-01-01T00:00:00.000Z", "19700101_000012"));
    row = read_recording(e2);
    EXPECT_EQ(row.created_text, "撮影日時を確認できません");
    EXPECT_EQ(row.sort_key, "19700101_000012");
    EXPECT_EQ(row.duration_text, "0:00:05");
    EXPECT_EQ(row.preview_path, e2 / "Camera0" / "video.mp4");
    EXPECT_EQ(row.preview_audio_path, e2 / "Audio" / "audio.mp4");

    // Files that desktop browsers drop into folders are tolerated.
    write_file(darida / "Thumbs.db", "x");
    // Thumbs.db is not in the files list, yet it passes, unlike the notes.txt of the next test.
    EXPECT_EQ(read_recording(darida).unit_id, UNIT_A);
}

TEST(ReadRecording, EachCheckInOrderWithItsMessage) {
    constexpr const char* FOLDER = "この録画を開けません。もう一度「端末を再確認」を押して確認してください。";
    constexpr const char* METADATA = "録画情報を読み込めません。管理者に確認してください。";
    constexpr const char* UNSUPPORTED =
        "この録画には対応していません。管理者にアプリのバージョンを確認してもらってください。";
    constexpr const char* FILE_SET =
        "録画に必要なファイルが揃っていないか、別のファイルが含まれています。管理者に確認してください。";
    constexpr const char* ODD_ENTRY =
        "録画フォルダに読み込めないファイルが含まれています。管理者に確認してください。";
    constexpr const char* EMPTY =
        "録画に必要なファイルを読み込めません。もう一度「端末を再確認」を押して確認してください。";
    constexpr const char* NAME = "録画情報とフォルダ名が一致しません。管理者に確認してください。";
    // The table runs from the folder itself through metadata.json, the schema and the set of files
    // to the unit id. Where damage breaks two rules, the expected message shows which check comes
    // first.
    struct Case {
        const char* what;
        // Damages a good folder; returns the path to read.
        std::function<fs::path(const fs::path& folder)> damage;
        const char* expected;
    } cases[] = {
        {"missing folder",
         [](const fs::path& f) {
             fs::remove_all(f);
             return f;
         },
         FOLDER},
        {"folder is a link",
         [](const fs::path& f) {
             fs::rename(f, f.parent_path() / "real");
             fs::create_directory_symlink(f.parent_path() / "real", f);
             return f;
         },
         FOLDER},
        {"folder not named as a unit id",
         [](const fs::path& f) {
             // The content stays good and the name no longer has the form of a unit id; the new
             // path is returned because the old one is gone.
             fs::rename(f, f.parent_path() / "rec-20260910T185832.079Z");
             return f.parent_path() / "rec-20260910T185832.079Z";
         },
         FOLDER},
        {"plain file named as a unit id",
         [](const fs::path& f) {
             fs::remove_all(f);
             write_file(f, "x");
             return f;
         },
         FOLDER},
        {"metadata missing",
         [](const fs::path& f) {
             fs::remove(f / "metadata.json");
             return f;
         },
         METADATA},
        {"metadata is a link",
         [](const fs::path& f) {
             // metadata.json is now also a link inside the folder, but the message is METADATA and
             // not ODD_ENTRY, so it is checked before the other entries are looked at.
             fs::rename(f / "metadata.json", f.parent_path() / "elsewhere.json");
             fs::create_symlink(f.parent_path() / "elsewhere.json", f / "metadata.json");
             return f;
         },
         METADATA},
        {"metadata over 1 MiB",
         [](const fs::path& f) {
             // The text stays valid JSON, since the added part is blanks; 1048576 of them plus the
             // metadata itself is more than 1 MiB, so the size decides.
             write_file(f / "metadata.json", darida_metadata(UNIT_A).dump() + std::string(1048576, ' '));
             return f;
         },
         METADATA},
        {"metadata of an unknown schema",
         [](const fs::path& f) {
             Json m = darida_metadata(UNIT_A);
             m["schema"] = "merovane.darida.raw.v9";
             write_file(f / "metadata.json", m.dump());
             return f;
         },
         UNSUPPORTED},
        {"extra file",
         [](const fs::path& f) {
             write_file(f / "notes.txt", "x");
             return f;
         },
         FILE_SET},
        {"extra empty sub-folder",
         [](const fs::path& f) {
             // An empty folder holds no file but still counts as an unlisted entry.
             fs::create_directory(f / "sub");
             return f;
         },
         FILE_SET},
        {"listed file missing",
         [](const fs::path& f) {
             fs::remove(f / "imu.jsonl");
             return f;
         },
         FILE_SET},
        {"link inside",
         [](const fs::path& f) {
             // The listed name still exists, so the set of names is complete; the entry is refused
             // for being a link.
             fs::rename(f / "imu.jsonl", f.parent_path() / "imu.jsonl");
             fs::create_symlink(f.parent_path() / "imu.jsonl", f / "imu.jsonl");
             return f;
         },
         ODD_ENTRY},
        {"listed file empty",
         [](const fs::path& f) {
             write_file(f / "frames.jsonl", "");
             return f;
         },
         EMPTY},
        {"metadata names another unit",
         [](const fs::path& f) {
             write_file(f / "metadata.json", darida_metadata(UNIT_B).dump());
             return f;
         },
         NAME},
        {"metadata without unit id",
         [](const fs::path& f) {
             Json m = darida_metadata(UNIT_A);
             m.erase("unit_id");
             write_file(f / "metadata.json", m.dump());
             return f;
         },
         NAME},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = make_recording(dir.path(), UNIT_A, darida_metadata(UNIT_A));
        // damage returns the path because one case renames the folder.
        const fs::path target = c.damage(folder);
        EXPECT_EQ(failure_of([&] { read_recording(target); }), c.expected) << c.what;
    }
}

TEST(ReadRecording, MetadataThatIsNotJsonIsAParseError) {
    TempDir dir;
    const fs::path folder = make_recording(dir.path(), UNIT_A, darida_metadata(UNIT_A));
    // The byte 0xFF does not occur in UTF-8, so the second text fails although its structure is
    // that of an object.
    for (const std::string& bad : {std::string("{not json"), std::string("{\"a\": \"\xff\"}")}) {
        write_file(folder / "metadata.json", bad);
        // A caller has to handle this besides ImportFailure: the parser's exception comes through
        // instead of a message for the user.
        EXPECT_THROW(read_recording(folder), json_text::ParseError);
    }
}

TEST(ScanRecordings, ListsOnlyReadableFoldersInShootingOrder) {
    ScopedEnv zone("TZ", "UTC");
    TempDir dir;
    const fs::path root = dir / "recordings";
    // Two equal start times order by unit id; the unset E2 clock sorts by its recording name.
    make_recording(root, UNIT_C, darida_metadata(UNIT_C, "2026-09-11T09:00:00.000Z"));
    // The folders are made in the reverse of the expected order, so creation order cannot pass for
    // sorting.
    make_recording(root, UNIT_B, darida_metadata(UNIT_B));
    make_recording(root, UNIT_A, darida_metadata(UNIT_A));
    make_recording(root, UNIT_E2, e2_metadata(UNIT_E2, "1970-01-01T00:00:00.000Z", "19700101_000012"));
    // Bad folders of every kind are left out without failing the scan.
    const char* bad[] = {"unit_local_20260101T000000000Z_BAD00001", "unit_local_20260101T000000000Z_BAD00002",
                         "unit_local_20260101T000000000Z_BAD00003", "unit_local_20260101T000000000Z_BAD00004",
                         "unit_local_20260101T000000000Z_BAD00005"};
    // Five kinds of damage follow: an unlisted file, a missing one, an empty one, metadata of
    // another unit and metadata that is not JSON. The last makes read_recording throw a parse
    // error, which the scan has to absorb as well.
    make_recording(root, bad[0], darida_metadata(bad[0]));
    write_file(root / bad[0] / "extra.bin", "x");
    make_recording(root, bad[1], darida_metadata(bad[1]));
    fs::remove(root / bad[1] / "rgb.mp4");
    make_recording(root, bad[2], darida_metadata(bad[2]));
    write_file(root / bad[2] / "rgb.mp4", "");
    make_recording(root, bad[3], darida_metadata(UNIT_A));  // metadata of another unit
    make_recording(root, bad[4], darida_metadata(bad[4]));
    write_file(root / bad[4] / "metadata.json", "{broken");
    make_recording(dir.path(), "unit_local_20260101T000000000Z_QQQQQQQQ",
                   darida_metadata("unit_local_20260101T000000000Z_QQQQQQQQ"));
    fs::create_directory_symlink(dir / "unit_local_20260101T000000000Z_QQQQQQQQ",
                                 root / "unit_local_20260101T000000000Z_QQQQQQQQ");
    write_file(root / "README.txt", "not a recording");

    std::vector<std::string> order;
    for (const auto& row : scan_recordings(root)) order.push_back(row.unit_id);
    // Keys compare as text: 19700101_000012 comes before 2026-09-10T18:58:32.079Z because 1 sorts
    // before 2. A and B have equal keys and fall back to the unit id.
    EXPECT_EQ(order, (std::vector<std::string>{UNIT_E2, UNIT_A, UNIT_B, UNIT_C}));
}

TEST(ScanRecordings, AFolderThatCannotBeReadIsSkippedAndTheOthersListed) {
    ScopedEnv zone("TZ", "UTC");
    TempDir dir;
    const fs::path root = dir / "recordings";
    make_recording(root, UNIT_A, darida_metadata(UNIT_A));
    make_recording(root, UNIT_B, darida_metadata(UNIT_B));
    // The scan below runs without privileges, so the parent folders must let such a user through
    // to the recordings.
    testing::open_path_to_everyone(dir.path().parent_path(), root / UNIT_A);
    // Readable files inside a folder that cannot be listed: the system refuses with an error, not a message.
    fs::permissions(root / UNIT_B, fs::perms::owner_write, fs::perm_options::replace);
    for (const auto& entry : fs::directory_iterator(root / UNIT_A)) {
        fs::permissions(entry.path(), fs::perms::all, fs::perm_options::replace);
    }
    // UNIT_B now has write permission alone, without read or search, so listing it fails. Root is
    // not held back by these bits, hence the unprivileged run. The result 0 means that exactly
    // UNIT_A was listed.
    EXPECT_EQ(testing::run_unprivileged([&] {
                  const auto rows = scan_recordings(root);
                  return rows.size() == 1 && rows[0].unit_id == UNIT_A ? 0 : 1;
              }),
              0);
    // Permissions go back so that the folder can be listed and deleted again.
    fs::permissions(root / UNIT_B, fs::perms::owner_all, fs::perm_options::replace);
}

TEST(ScanRecordings, NoUsableRootGivesAnEmptyList) {
    TempDir dir;
    make_recording(dir / "real", UNIT_A, darida_metadata(UNIT_A));
    fs::create_directory_symlink(dir / "real", dir / "linked");
    write_file(dir / "plain", "x");
    EXPECT_EQ(scan_recordings(dir / "real").size(), 1u);
    EXPECT_TRUE(scan_recordings(dir / "linked").empty());
    EXPECT_TRUE(scan_recordings(dir / "plain").empty());
    EXPECT_TRUE(scan_recordings(dir / "absent").empty());
}

TEST(RecordingsDirectory, ChecksTheSiteIdThenLinksThenCreates) {
    constexpr const char* SITE = "事業所の設定に誤りがあります。もう一度ログインしてください。";
    constexpr const char* PLACE =
        "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。";
    TempDir dir;
    const std::string longest(64, 's');
    EXPECT_EQ(recordings_directory(longest, dir.path()), dir / longest / "recordings");
    // The call creates the folders as well as returning the path.
    EXPECT_TRUE(fs::is_directory(dir / longest / "recordings"));
    // A capital letter, a leading hyphen or underscore, and a slash are each refused; refusing the
    // slash keeps an id from reaching outside its own folder.
    for (const std::string& bad :
         {std::string(65, 's'), std::string("Local"), std::string("-site"), std::string("_site"),
          std::string(""), std::string("../x"), std::string("a/b")}) {
        EXPECT_EQ(failure_of([&] { recordings_directory(bad, dir / "bad"); }), SITE) << bad;
    }
    EXPECT_FALSE(fs::exists(dir / "bad"));

    // A link anywhere on the way, including the recordings folder itself, is refused before anything is made.
    fs::create_directories(dir / "real" / "acme");
    fs::create_directory_symlink(dir / "real", dir / "linked-root");
    // acme exists behind the link and other does not, so the refusal depends on the link and not
    // on whether the target is there.
    EXPECT_EQ(failure_of([&] { recordings_directory("acme", dir / "linked-root"); }), PLACE);
    EXPECT_EQ(failure_of([&] { recordings_directory("other", dir / "linked-root"); }), PLACE);
    EXPECT_FALSE(fs::exists(dir / "real" / "other"));
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "r2" / "acme");
    fs::create_directory_symlink(dir / "elsewhere", dir / "r2" / "acme" / "recordings");
    EXPECT_EQ(failure_of([&] { recordings_directory("acme", dir / "r2"); }), PLACE);
}

TEST(RecordingsDirectory, DefaultsToDataBesideTheSettingsFile) {
    TempDir dir;
    // The settings location moves into the temporary folder for this test, so the default
    // recordings folder is created there.
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    EXPECT_EQ(recordings_directory("acme"),
              dir / "config" / "merovane-import" / "data" / "acme" / "recordings");
}

}  // namespace
}  // namespace merovane
