/*
 * Tests the journal that records how far the upload of one unit has come, stored as a JSON file
 * per unit under a site folder. Tests start from manifest() or fresh_journal(), change a detail
 * and compare the resulting message with the exact text, then often check that the bytes on disk
 * stayed as they were. The same rules are reached by several routes: opening through
 * UploadJournal, validate_state on a value in memory, read_state on a path, and pending_unit_ids,
 * which skips journals that the others refuse. The fixture supplies a temporary root that does not
 * exist until something writes into it.
 */
#include "service/upload_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include "support/scoped_env.h"

#include <cstdlib>
#include <functional>

#include "core/errors.h"
#include "core/recording.h"
#include "support/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* UNIT = "unit_local_20260910T185832079Z_ABCDEFGH";
constexpr const char* OTHER_UNIT = "unit_local_20260910T185832079Z_ZZZZZZZZ";

constexpr const char* PLACE =
    "アップロードの履歴を保存できません。管理者にこのPCの保存先を確認してもらってください。";
constexpr const char* OPEN = "アップロードの履歴を開けません。管理者に確認してください。";
constexpr const char* UNREADABLE = "アップロードの履歴を読み込めません。管理者に確認してください。";
constexpr const char* DIGEST = "以前アップロードしたファイル一覧を確認できません。管理者に確認してください。";
constexpr const char* CHANGED =
    "録画の内容が前回のアップロード時から変わっています。管理者に確認してください。";
constexpr const char* FILE_LIST = "撮影単位のファイル一覧を作成できません。管理者に確認してください。";

const SiteProfile PROFILE{"local", "現場", "https://example.invalid"};

// Repeats one character 64 times: with 'a' to 'f' or '0' the result has the form of a lowercase
// SHA-256 digest, while 'A' gives one that the journal rules refuse.
std::string hash_of(char c) {
    return std::string(64, c);
}

// In the metadata's order, deliberately not sorted: the journal keeps this order.
Json manifest() {
    return Json{{"rgb.mp4", {{"size", 1000}, {"sha256", hash_of('a')}}},
                {"frames.jsonl", {{"size", 20}, {"sha256", hash_of('b')}}},
                {"imu.jsonl", {{"size", 30}, {"sha256", hash_of('c')}}},
                {"metadata.json", {{"size", 400}, {"sha256", hash_of('d')}}}};
}

std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportFailure& failure) {
        return failure.message();
    }
    return "(no failure)";
}

// A journal as first saved, with its members in the stored order.
Json fresh_journal(const std::string& unit = UNIT) {
    Json files = Json::object();
    // items() refers back to the object it is called on, so the manifest must be held in a named
    // value for the length of the loop.
    const Json listed = manifest();
    for (const auto& [name, entry] : listed.items()) {
        files[name] = Json{
            {"size", entry["size"]}, {"sha256", entry["sha256"]}, {"session", nullptr}, {"uploaded", false}};
    }
    return Json{{"schema", "merovane.drive-upload.v4"},
                {"site_id", "local"},
                {"unit_id", unit},
                {"files_sha256", unit_files_sha256(unit, manifest())},
                {"attempt_id", nullptr},
                {"folder_id", nullptr},
                {"completed", false},
                {"files", files}};
}

// 1001 files of one byte each, with the digest they would have if the digest could be made.
Json journal_with_1001_files() {
    // Names run from f0 to f1000. Only the files member is replaced, and files_sha256 still
    // belongs to the four-file manifest; callers expect UNREADABLE and not DIGEST, so the rule on
    // files has to be applied before the digests are compared.
    Json value = fresh_journal();
    value["files"] = Json::object();
    for (int k = 0; k < 1001; ++k) {
        value["files"]["f" + std::to_string(k)] =
            Json{{"size", 1}, {"sha256", hash_of('e')}, {"session", nullptr}, {"uploaded", false}};
    }
    return value;
}

class UploadStateTest : public ::testing::Test {
  protected:
    // Not created in advance: some tests check that asking or refusing leaves it absent.
    fs::path root() const { return dir_ / "uploads"; }
    fs::path journal_path(const std::string& unit = UNIT) const {
        return root() / "local" / (unit + ".json");
    }
    // Goes around UploadJournal, so invalid content and file names that do not match the unit can
    // be put on disk.
    void write_journal(const Json& value, const std::string& unit = UNIT) const {
        write_file(journal_path(unit), json_text::pretty(value, true));
    }
    TempDir dir_;
};

TEST_F(UploadStateTest, CreatesAndSavesAPrivateJournalAtOnce) {
    UploadJournal journal(PROFILE, UNIT, manifest(), root());
    EXPECT_EQ(journal.path(), journal_path());
    EXPECT_EQ(journal.profile(), PROFILE);
    // No save() has been called; the constructor alone has written the file.
    EXPECT_EQ(read_file(journal_path()), json_text::pretty(fresh_journal(), true));
    EXPECT_EQ(journal.value, fresh_journal());
    struct stat info {};
    ASSERT_EQ(::stat(journal_path().c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type. 0600 lets the owner alone read
    // and write the journal, and 0700 below closes the site folder to other users.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(journal_path().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(pending_unit_ids(PROFILE, root()), std::set<std::string>{UNIT});
}

TEST_F(UploadStateTest, ReopensTheSameBytesWithTheirProgressAndWritesNothing) {
    {
        // The block ends the first journal's life, so the progress seen later must come from the
        // disk.
        UploadJournal journal(PROFILE, UNIT, manifest(), root());
        journal.value["attempt_id"] = "attempt-1";
        journal.value["folder_id"] = "folder-1";
        journal.value["files"]["rgb.mp4"]["session"] = "https://upload.example/s";
        journal.value["files"]["frames.jsonl"]["uploaded"] = true;
        journal.value["completed"] = true;
        journal.save();
    }
    const std::string saved = read_file(journal_path());
    // The manifest may come in any order; only names, sizes and values must match.
    Json reordered = Json::object();
    for (const char* name : {"metadata.json", "imu.jsonl", "frames.jsonl", "rgb.mp4"})
        reordered[name] = manifest()[name];
    UploadJournal reopened(PROFILE, UNIT, reordered, root());
    EXPECT_EQ(reopened.value["attempt_id"], "attempt-1");
    EXPECT_EQ(reopened.value["files"]["frames.jsonl"]["uploaded"], true);
    EXPECT_EQ(read_file(journal_path()), saved);
    EXPECT_TRUE(pending_unit_ids(PROFILE, root()).empty());  // completed
}

TEST_F(UploadStateTest, ChangedRecordingBytesAreRefusedAndTheJournalKept) {
    // The temporary object is gone after this statement; what remains is the journal file that the
    // cases below are compared with.
    UploadJournal(PROFILE, UNIT, manifest(), root());
    const std::string saved = read_file(journal_path());
    const std::function<void(Json&)> changes[] = {
        [](Json& m) { m["rgb.mp4"]["sha256"] = hash_of('f'); },  // same size, other bytes
        [](Json& m) { m["imu.jsonl"]["size"] = 31; },
        [](Json& m) { m.erase("imu.jsonl"); },
        [](Json& m) {
            m["extra.bin"] = Json{{"size", 1}, {"sha256", hash_of('f')}};
        },
        [](Json& m) {
            // An entry without its hash counts as changed too, even though the size is right.
            m["imu.jsonl"] = Json{{"size", 30}};
        },
    };
    for (const auto& change : changes) {
        Json m = manifest();
        change(m);
        EXPECT_EQ(failure_of([&] { UploadJournal(PROFILE, UNIT, m, root()); }), CHANGED) << m.dump();
    }
    EXPECT_EQ(read_file(journal_path()), saved);
}

TEST_F(UploadStateTest, HandEditedJournalsAreRefusedWithTheExactMessageAndLeftUntouched) {
    // Form is judged before the digest. A size of 31 is well formed and fails as DIGEST because
    // files_sha256 no longer matches, while a size of 0, true or 30.0 is UNREADABLE although it
    // too differs from the digested list. In the same way 64 zeros give DIGEST and 64 capital
    // letters give UNREADABLE.
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        const char* expected;
    } cases[] = {
        {"files_sha256 edited", [](Json& v) { v["files_sha256"] = hash_of('0'); }, DIGEST},
        {"size edited without the digest", [](Json& v) { v["files"]["imu.jsonl"]["size"] = 31; }, DIGEST},
        {"size 0", [](Json& v) { v["files"]["imu.jsonl"]["size"] = 0; }, UNREADABLE},
        {"size true", [](Json& v) { v["files"]["imu.jsonl"]["size"] = true; }, UNREADABLE},
        {"size 30.0", [](Json& v) { v["files"]["imu.jsonl"]["size"] = 30.0; }, UNREADABLE},
        {"completed 1", [](Json& v) { v["completed"] = 1; }, UNREADABLE},
        {"completed missing", [](Json& v) { v.erase("completed"); }, UNREADABLE},
        {"other schema", [](Json& v) { v["schema"] = "merovane.drive-upload.v3"; }, UNREADABLE},
        {"other site", [](Json& v) { v["site_id"] = "acme"; }, UNREADABLE},
        {"uppercase digest", [](Json& v) { v["files_sha256"] = hash_of('A'); }, UNREADABLE},
        {"empty attempt id", [](Json& v) { v["attempt_id"] = ""; }, UNREADABLE},
        {"numeric folder id", [](Json& v) { v["folder_id"] = 7; }, UNREADABLE},
        {"no files", [](Json& v) { v["files"] = Json::object(); }, UNREADABLE},
        {"files as a list", [](Json& v) { v["files"] = Json::array({1}); }, UNREADABLE},
        {"uploaded missing", [](Json& v) { v["files"]["rgb.mp4"].erase("uploaded"); }, UNREADABLE},
        {"numeric session", [](Json& v) { v["files"]["rgb.mp4"]["session"] = 5; }, UNREADABLE},
        {"uppercase file hash", [](Json& v) { v["files"]["rgb.mp4"]["sha256"] = hash_of('A'); }, UNREADABLE},
        {"unsafe path with a matching digest",
         [](Json& v) {
             // Copied before the erase, which destroys the original entry. The path then fails
             // while the file list is being built, so the message is FILE_LIST.
             const Json entry = v["files"]["rgb.mp4"];
             v["files"].erase("rgb.mp4");
             v["files"]["../rgb.mp4"] = entry;
         },
         FILE_LIST},
    };
    for (const auto& c : cases) {
        Json value = fresh_journal();
        c.edit(value);
        write_journal(value);
        const std::string on_disk = read_file(journal_path());
        // Each damaged journal is tried three ways: opened, validated in memory, and listed. The
        // first two give the same message and the listing leaves it out.
        EXPECT_EQ(failure_of([&] { UploadJournal(PROFILE, UNIT, manifest(), root()); }), c.expected)
            << c.what;
        EXPECT_EQ(failure_of([&] { validate_state(value, PROFILE); }), c.expected) << c.what;
        EXPECT_EQ(read_file(journal_path()), on_disk) << c.what;
        EXPECT_TRUE(pending_unit_ids(PROFILE, root()).empty()) << c.what;
    }
    // 1001 files cannot even fit the size limit on disk; held in memory they break the files rule.
    EXPECT_EQ(failure_of([&] { validate_state(journal_with_1001_files(), PROFILE); }), UNREADABLE);
}

TEST_F(UploadStateTest, ToleratesMissingNullablesAndExtraMembers) {
    Json value = fresh_journal();
    value.erase("attempt_id");
    value.erase("folder_id");
    value["files"]["rgb.mp4"].erase("session");
    value["note"] = "kept";
    value["files"]["rgb.mp4"]["note"] = "kept too";
    // Comparing addresses shows that validate_state hands back a reference to its argument and not
    // a copy, so the argument has to outlive the result.
    EXPECT_EQ(&validate_state(value, PROFILE, std::string(UNIT)), &value);
    write_journal(value);
    UploadJournal journal(PROFILE, UNIT, manifest(), root());
    EXPECT_EQ(journal.value["note"], "kept");
}

TEST_F(UploadStateTest, AValidationFailureInSaveWritesNothing) {
    UploadJournal journal(PROFILE, UNIT, manifest(), root());
    const std::string saved = read_file(journal_path());
    // value is public and can be changed freely, so save() is where an invalid state has to be
    // caught.
    journal.value = journal_with_1001_files();
    EXPECT_EQ(failure_of([&] { journal.save(); }), UNREADABLE);
    journal.value = fresh_journal();
    journal.value["completed"] = 1;
    EXPECT_EQ(failure_of([&] { journal.save(); }), UNREADABLE);
    EXPECT_EQ(read_file(journal_path()), saved);
    // One entry in the folder means that the refused saves left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(journal_path().parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(UploadStateTest, ReadStateChecksTheFileBeforeParsing) {
    EXPECT_EQ(failure_of([&] { read_state(journal_path(), PROFILE); }), OPEN);  // missing
    write_journal(fresh_journal());
    EXPECT_EQ(read_state(journal_path(), PROFILE, std::string(UNIT)), fresh_journal());
    // The content is valid; it is refused because the caller expects another unit.
    EXPECT_EQ(failure_of([&] { read_state(journal_path(), PROFILE, std::string(OTHER_UNIT)); }), UNREADABLE);

    // Padding with spaces after the JSON keeps it valid, so the length alone decides: valid.size()
    // + (65536 - valid.size()) gives exactly 65536 bytes, which loads, and one more byte is
    // refused as OPEN.
    const std::string valid = json_text::pretty(fresh_journal(), true);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* expected;
    } cases[] = {
        {"65536 bytes",
         [&](const fs::path& p) { write_file(p, valid + std::string(65536 - valid.size(), ' ')); }, nullptr},
        {"65537 bytes",
         [&](const fs::path& p) { write_file(p, valid + std::string(65537 - valid.size(), ' ')); }, OPEN},
        {"a link",
         [&](const fs::path& p) {
             // The link target is a valid journal, so the refusal is due to the link.
             write_file(p.parent_path() / "real", valid);
             fs::create_symlink(p.parent_path() / "real", p);
         },
         OPEN},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, OPEN},
        {"not JSON", [](const fs::path& p) { write_file(p, "{\"schema\": "); }, UNREADABLE},
        {"not UTF-8", [](const fs::path& p) { write_file(p, "{\"schema\": \"\xff\"}"); }, UNREADABLE},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The name has no .json ending and no unit is passed, so read_state judges the file by its
        // content and kind, not by its name.
        const fs::path path = dir / UNIT;
        c.make(path);
        if (c.expected == nullptr) {
            EXPECT_NO_THROW(read_state(path, PROFILE)) << c.what;
        } else {
            EXPECT_EQ(failure_of([&] { read_state(path, PROFILE); }), c.expected) << c.what;
        }
    }
}

TEST_F(UploadStateTest, PendingUnitIdsSkipsWhatCannotBeResumed) {
    EXPECT_TRUE(pending_unit_ids(PROFILE, root()).empty());
    EXPECT_FALSE(fs::exists(root()));  // asking creates nothing

    const std::string finished = "unit_local_20260910T185832079Z_0000000F";
    const std::string broken = "unit_local_20260910T185832079Z_0000000B";
    write_journal(fresh_journal(UNIT), UNIT);
    Json done = fresh_journal(finished);
    done["completed"] = true;
    write_journal(done, finished);
    Json bad = fresh_journal(broken);
    // A number where a boolean is required makes this journal unreadable, so it is skipped and not
    // reported as pending.
    bad["completed"] = 1;
    write_journal(bad, broken);
    write_journal(fresh_journal(UNIT), OTHER_UNIT);  // named after another unit than the one inside
    write_journal(fresh_journal(UNIT), "notes");     // not a unit id
    write_file(root() / "local" / "import.lock", "");
    // Six files are present and one qualifies: valid, unfinished and named after the unit inside.
    EXPECT_EQ(pending_unit_ids(PROFILE, root()), std::set<std::string>{UNIT});
    // The misnamed journal is refused when the unit of its name is opened.
    EXPECT_EQ(failure_of([&] { UploadJournal(PROFILE, OTHER_UNIT, manifest(), root()); }), UNREADABLE);
    // Another site's profile sees nothing of this site.
    EXPECT_TRUE(pending_unit_ids(SiteProfile{"acme", "", ""}, root()).empty());
}

TEST_F(UploadStateTest, StateDirectoryRefusesLinksAndMalformedSites) {
    EXPECT_EQ(state_directory(PROFILE, root()), root() / "local");
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
    EXPECT_EQ(failure_of([&] { state_directory(PROFILE, dir_ / "linked"); }), PLACE);
    EXPECT_EQ(failure_of([&] { UploadJournal(PROFILE, UNIT, manifest(), dir_ / "linked"); }), PLACE);
    EXPECT_EQ(failure_of([&] { pending_unit_ids(PROFILE, dir_ / "linked"); }), PLACE);
    EXPECT_TRUE(fs::is_empty(dir_ / "real"));
    // As a folder name, ".." would climb out of the root and "a/b" would add a level, so the site
    // id is checked before it becomes part of a path.
    for (const char* site : {"..", "a/b", "Local", ""}) {
        EXPECT_EQ(failure_of([&] {
                      state_directory(SiteProfile{site, "", ""}, root());
                  }),
                  "事業所の設定に誤りがあります。もう一度ログインしてください。")
            << site;
    }
    // A unit id names the file, so a malformed one is refused before any path is used.
    EXPECT_EQ(failure_of([&] { UploadJournal(PROFILE, "../escape", manifest(), root()); }), FILE_LIST);
    // This also covers the first call in the test: state_directory works out the path without
    // creating it.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(UploadStateTest, DefaultRootIsUploadsBesideTheSettingsFile) {
    // Redirects the settings location into the temporary folder, so the default root is computed
    // without touching the user's own files.
    testing::ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "config").c_str());
    EXPECT_EQ(state_directory(PROFILE), dir_ / "config" / "merovane-import" / "uploads" / "local");
}

}  // namespace
}  // namespace merovane
