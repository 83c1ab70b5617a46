// Removal of PC review copies: only a folder equal to Drive (or to its own metadata's file list) goes,
// completely; one extra file, a link or one differing byte keeps it whole; the sweep asks Drive in batches of
// 100.
#include "sync/local_cleanup.h"
#include "support/failure.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/checksum.h"
#include "core/recording.h"
#include "support/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string UNIT = "unit_local_20260910T185832079Z_ABCDEFGH";
const std::string OTHER = "unit_local_20260910T185933079Z_ABCDEFGH";
// This text is spelled out here while the other refusals use named constants, so a change of
// wording in the program has to be repeated in this string.
const char* FILE_SET_MESSAGE =
    "録画に必要なファイルが揃っていないか、別のファイルが含まれています。管理者に確認してください。";

using testing::failure_of;

// Every regular file and folder below a path, relative, with file bytes ("/" for folders).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> entries;
    // The directory iterator throws on a path that does not exist, so a missing root is reported
    // as an empty map instead.
    if (!fs::exists(root)) return entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto relative = it->path().lexically_relative(root).generic_string();
        // The link test comes first because is_directory follows links, and a link to a folder
        // would otherwise be recorded as a folder. The target is not kept, so two links with
        // different targets compare equal.
        entries[relative] = it->is_symlink() ? "->" : it->is_directory() ? "/" : read_file(it->path());
    }
    return entries;
}

// The order of the members matters: output is built from dir. The recordings folder itself does
// not exist until a test makes its first copy in it.
class LocalCopies : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path output = dir / "recordings";

    // A recording folder with the four payload files (or the given paths) and its metadata.json.
    fs::path make_copy(const std::string& unit,
                       std::vector<std::string> paths = {"rgb.mp4", "frames.jsonl", "imu.jsonl"}) {
        const fs::path folder = output / unit;
        // The content names both the path and the unit, so no two files made here share their
        // bytes or their checksum. Calling this again for an existing folder rewrites the listed
        // files but does not clear out others.
        for (const auto& path : paths) write_file(folder / path, "bytes of " + path + " in " + unit);
        // The list names metadata.json itself, and it is extended before the schema is chosen
        // below. The vector is a by-value copy, so the caller's list stays as it was.
        paths.push_back("metadata.json");
        // The schema follows from the length of the list: the three default paths plus
        // metadata.json make 4 and give the Darida schema, while four given paths make 5 and give
        // the E2 one.
        Json metadata = {{"schema", paths.size() == 4 ? "merovane.darida.raw.v1" : "merovane.e2.raw.v1"},
                         {"created_at", "2026-09-10T18:58:32.079Z"},
                         {"files", paths},
                         {"unit_id", unit},
                         {"site_id", "local"}};
        write_file(folder / "metadata.json", json_text::pretty(metadata, true));
        return folder;
    }
    // Drive's record of a folder as it is now.
    static DriveRecording record_of(const fs::path& folder, const std::string& unit) {
        // The record describes the files at the moment of the call, so a test takes it before the
        // change it wants noticed.
        DriveRecording record{unit, "F", unit, Json::object(), ""};
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
             ++it) {
            // Only Thumbs.db is left out here. A .DS_Store present at this moment would enter the
            // record like a payload file.
            if (!it->is_regular_file() || it->path().filename() == "Thumbs.db") continue;
            record.files[it->path().lexically_relative(folder).generic_string()] = {
                {"id", "x"}, {"size", fs::file_size(it->path())}, {"sha256", checksum(it->path())}};
        }
        return record;
    }
};

TEST_F(LocalCopies, AFolderEqualToDriveIsRemovedWholeAndItsNeighboursStay) {
    const fs::path folder = make_copy(UNIT, {"rgb.mp4", "frames.jsonl", "imu.jsonl", "Camera0/video.mp4"});
    const auto record = record_of(folder, UNIT);
    // These two are written after the record was taken, so Drive does not list them. They are
    // tolerated at the top level and in a subfolder, and go together with the copy.
    write_file(folder / "Thumbs.db", "x");
    write_file(folder / "Camera0" / ".DS_Store", "x");
    make_copy(OTHER);
    const auto neighbour = tree(output / OTHER);
    EXPECT_TRUE(remove_saved_local_copy(output, UNIT, record));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(tree(output / OTHER), neighbour);
    EXPECT_FALSE(remove_saved_local_copy(output, UNIT, record));  // nothing there any more
}

TEST_F(LocalCopies, AnythingBeyondDrivesRecordKeepsTheFolderWhole) {
    // Each row changes either the folder or the record. Anything that alters which entries exist
    // or what kind they are gives the unsafe message; a listed file with other content gives the
    // mismatch message. The name Thumbs.db is tolerated for an ordinary file, but a link of that
    // name is refused.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&, DriveRecording&)>>> cases = {
        {LOCAL_UNSAFE_MESSAGE,
         [](const fs::path& f, DriveRecording&) { write_file(f / "notes.txt", "メモ"); }},
        {LOCAL_UNSAFE_MESSAGE, [](const fs::path& f, DriveRecording&) { fs::create_directory(f / "extra"); }},
        {LOCAL_UNSAFE_MESSAGE,
         [](const fs::path& f, DriveRecording&) { fs::create_symlink(f / "rgb.mp4", f / "Thumbs.db"); }},
        {LOCAL_UNSAFE_MESSAGE,
         [](const fs::path& f, DriveRecording&) {
             // The link leads to the right bytes, so hashing through it would show no difference
             // for imu.jsonl.
             fs::rename(f / "imu.jsonl", f / "imu.real");
             fs::create_symlink("imu.real", f / "imu.jsonl");
         }},
        {LOCAL_MISMATCH_MESSAGE,
         [](const fs::path& f, DriveRecording&) {
             auto bytes = read_file(f / "rgb.mp4");
             // Index 3 is the "e" of "bytes", and flipping its lowest bit gives "bytds". The size
             // stays the same, so a size check alone would miss it.
             bytes[3] ^= 1;
             write_file(f / "rgb.mp4", bytes);
         }},
        {LOCAL_MISMATCH_MESSAGE,
         [](const fs::path& f, DriveRecording&) { write_file(f / "imu.jsonl", "other"); }},
        {LOCAL_UNSAFE_MESSAGE, [](const fs::path&, DriveRecording& r) { r.unit_id = OTHER; }},
        {LOCAL_UNSAFE_MESSAGE, [](const fs::path&, DriveRecording& r) { r.files.erase("metadata.json"); }},
        {LOCAL_UNSAFE_MESSAGE,
         [](const fs::path&, DriveRecording& r) { r.files["../x"] = r.files["rgb.mp4"]; }},
        {LOCAL_UNSAFE_MESSAGE, [](const fs::path&, DriveRecording& r) { r.files = Json::object(); }},
    };
    for (const auto& [message, change] : cases) {
        const fs::path folder = make_copy(UNIT);
        auto record = record_of(folder, UNIT);
        change(folder, record);
        // The snapshot is taken after the change and covers the whole output folder, so a refusal
        // that had already deleted something would show.
        const auto before = tree(output);
        EXPECT_EQ(failure_of([&] { remove_saved_local_copy(output, UNIT, record); }), message)
            << tree(folder).size();
        EXPECT_EQ(tree(output), before);
        // Leftovers such as notes.txt would survive the next make_copy and decide the following
        // row, so the folder is cleared.
        fs::remove_all(folder);
    }
    const fs::path folder = make_copy(UNIT);
    // Without a record from Drive there is nothing to compare with, and even an untouched copy
    // stays.
    EXPECT_EQ(failure_of([&] { remove_saved_local_copy(output, UNIT, std::nullopt); }), LOCAL_UNSAFE_MESSAGE);
    fs::rename(folder, dir / "elsewhere");
    // Here the unit's folder is itself a link to a complete copy, and the record matches that copy
    // exactly. It is still refused, and the four files behind the link must remain.
    fs::create_directory_symlink(dir / "elsewhere", folder);
    EXPECT_EQ(failure_of([&] { remove_saved_local_copy(output, UNIT, record_of(dir / "elsewhere", UNIT)); }),
              LOCAL_UNSAFE_MESSAGE);
    EXPECT_EQ(tree(dir / "elsewhere").size(), 4u);
}

// Every file Drive's record lists is compared, whichever place it has in the list: one flipped byte (same
// size) in any one of them keeps the whole folder.
TEST_F(LocalCopies, EachListedFileIsComparedWithDrive) {
    // These are the files a default copy consists of, in name order, so a comparison that stopped
    // after the first or skipped the last would be caught.
    for (const std::string listed : {"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}) {
        const fs::path folder = make_copy(UNIT);
        const auto record = record_of(folder, UNIT);
        // If the record did not list the name, the mismatch expected below would have another
        // cause.
        ASSERT_TRUE(record.files.contains(listed));
        auto bytes = read_file(folder / listed);
        bytes[bytes.size() / 2] ^= 0x20;
        write_file(folder / listed, bytes);
        const auto before = tree(output);
        EXPECT_EQ(failure_of([&] { remove_saved_local_copy(output, UNIT, record); }), LOCAL_MISMATCH_MESSAGE)
            << listed;
        EXPECT_EQ(tree(output), before) << listed;
        fs::remove_all(folder);
    }
}

TEST_F(LocalCopies, AnInterruptedRemovalIsFinishedAgainstDrive) {
    const fs::path folder = make_copy(UNIT, {"rgb.mp4", "frames.jsonl", "Camera0/video.mp4"});
    const auto record = record_of(folder, UNIT);
    // The record was taken while the copy was whole. What is left is a subset of it: frames.jsonl,
    // metadata.json and an empty folder. Files missing on the PC do not block this removal, since
    // Drive's record lists them.
    fs::remove(folder / "rgb.mp4");
    fs::remove(folder / "Camera0" / "video.mp4");  // the folder Camera0 stays, empty
    EXPECT_TRUE(remove_saved_local_copy(output, UNIT, record));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(LocalCopies, AnUploadedCopyGoesByItsOwnFileList) {
    // Nothing has been created yet, not even the output folder, and that counts as nothing to
    // remove rather than as a failure.
    EXPECT_FALSE(remove_uploaded_local_copy(output, UNIT));
    // Joined to the output folder this name would lead outside it, so it is refused as an id
    // instead of being reported as absent.
    EXPECT_EQ(failure_of([&] { remove_uploaded_local_copy(output, "../x"); }), LOCAL_UNSAFE_MESSAGE);
    const fs::path folder = make_copy(UNIT);
    // The copy's own list does not name desktop.ini, yet the removal goes through, unlike with
    // notes.txt below.
    write_file(folder / "desktop.ini", "x");
    make_copy(OTHER);
    EXPECT_TRUE(remove_uploaded_local_copy(output, UNIT));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(tree(output / OTHER).size(), 4u);

    // A folder that is not exactly its list stays whole.
    make_copy(UNIT);
    // The earlier removal took the folder away and make_copy built it again at the same path, so
    // the variable is still valid.
    write_file(folder / "notes.txt", "x");
    auto before = tree(output);
    EXPECT_EQ(failure_of([&] { remove_uploaded_local_copy(output, UNIT); }), FILE_SET_MESSAGE);
    EXPECT_EQ(tree(output), before);
    fs::remove(folder / "notes.txt");
    fs::remove(folder / "imu.jsonl");  // a half-removed copy: only the Drive-proven removal takes it
    before = tree(output);
    EXPECT_EQ(failure_of([&] { remove_uploaded_local_copy(output, UNIT); }), FILE_SET_MESSAGE);
    EXPECT_EQ(tree(output), before);
    // With metadata that cannot be parsed there is no list to compare with, so the refusal changes
    // from the file-set message to the unsafe one.
    write_file(folder / "metadata.json", "{");
    EXPECT_EQ(failure_of([&] { remove_uploaded_local_copy(output, UNIT); }), LOCAL_UNSAFE_MESSAGE);
}

// A discard finished on the device by a later session: the copy goes only while every file the discard
// compared still has exactly the compared bytes (one row per compared file, each a same-size one-byte flip)
// and its metadata names the unit.
TEST_F(LocalCopies, ADiscardedCopyGoesOnlyWithTheBytesTheDiscardCompared) {
    // metadata.json is not among these paths and so gets no size or hash below. make_copy adds it
    // to its own copy of the list only.
    const std::vector<std::string> paths = {"rgb.mp4", "frames.jsonl", "imu.jsonl", "Camera0/video.mp4"};
    std::map<std::string, std::int64_t> sizes;
    std::map<std::string, std::string> hashes;
    const fs::path folder = make_copy(UNIT, paths);
    for (const auto& path : paths) {
        sizes[path] = static_cast<std::int64_t>(fs::file_size(folder / path));
        hashes[path] = checksum(folder / path);
    }
    make_copy(OTHER);
    for (const auto& path : paths) {
        std::string bytes = read_file(folder / path);
        bytes[bytes.size() / 2] ^= 0x01;
        write_file(folder / path, bytes);
        const auto before = tree(output);
        EXPECT_EQ(failure_of([&] { remove_discarded_local_copy(output, UNIT, sizes, hashes); }),
                  LOCAL_NOT_DISCARDED_MESSAGE)
            << path;
        EXPECT_EQ(tree(output), before) << path;
        // A second flip of the same bit restores the original byte, so the next row starts from an
        // intact copy and tests one file alone.
        bytes[bytes.size() / 2] ^= 0x01;
        write_file(folder / path, bytes);
    }
    // The copy of another unit holding the same bytes is not the one discarded.
    EXPECT_EQ(failure_of([&] { remove_discarded_local_copy(output, OTHER, sizes, hashes); }),
              LOCAL_NOT_DISCARDED_MESSAGE);
    // A compared file that the copy lacks also blocks this removal. That is stricter than the
    // removal against Drive's record, which finishes a copy with files already gone.
    auto extra = sizes;
    extra["Sensors/gyro.csv"] = 1;
    auto extra_hashes = hashes;
    extra_hashes["Sensors/gyro.csv"] = std::string(64, 'a');
    EXPECT_EQ(failure_of([&] { remove_discarded_local_copy(output, UNIT, extra, extra_hashes); }),
              LOCAL_NOT_DISCARDED_MESSAGE);

    // The refusals above must have left the copy intact, because the same sizes and hashes now
    // have to match in full.
    EXPECT_TRUE(remove_discarded_local_copy(output, UNIT, sizes, hashes));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(tree(output / OTHER).size(), 4u);
    // A repeated call finds no folder and returns false, so it can be run again after it has
    // succeeded.
    EXPECT_FALSE(remove_discarded_local_copy(output, UNIT, sizes, hashes));
}

// Right after a verified upload the device clean-up may stop half way (a pulled cable after the rename), and
// Drive's copy may change or go while the clean-up runs (the program's metadata.json is on no device): the PC
// copy goes only while Drive, asked now, holds exactly its bytes.
TEST_F(LocalCopies, AfterAVerifiedUploadTheCopyGoesOnlyAgainstDriveAskedNow) {
    enum class Drive { same, absent, one_byte_differs, metadata_differs, unreadable };
    struct Case {
        Drive drive;
        std::string failure;  // empty: removed
    };
    const Case cases[] = {
        {Drive::same, ""},
        {Drive::absent, LOCAL_UNSAFE_MESSAGE},
        {Drive::one_byte_differs, LOCAL_MISMATCH_MESSAGE},
        {Drive::metadata_differs, LOCAL_MISMATCH_MESSAGE},  // the one file no device holds
        {Drive::unreadable, "Driveを確認できません。"},
    };
    for (const auto& c : cases) {
        const fs::path folder = make_copy(UNIT);
        // The reader below may alter this record through its reference, so it is built anew for
        // every row.
        auto record = record_of(folder, UNIT);
        int asked = 0;
        const DriveRecordReader drive = [&](const std::string& unit) -> std::optional<DriveRecording> {
            ++asked;
            EXPECT_EQ(unit, UNIT);
            switch (c.drive) {
                case Drive::same:
                    return record;
                case Drive::absent:
                    return std::nullopt;
                case Drive::one_byte_differs:
                case Drive::metadata_differs: {
                    const char* file = c.drive == Drive::metadata_differs ? "metadata.json" : "rgb.mp4";
                    std::string hash = record.files[file]["sha256"];
                    // The first digit is swapped for a different one: a hash starting with 3 now
                    // starts with 0, one starting with 0 now starts with 1. Length and recorded
                    // size stay right, so only comparing hashes reveals the difference.
                    hash[0] = hash[0] == '0' ? '1' : '0';
                    record.files[file]["sha256"] = hash;
                    return record;
                }
                case Drive::unreadable:
                    // Only this case leaves the switch, and it reaches the throw below; the others
                    // return an answer.
                    break;
            }
            throw ImportFailure("Driveを確認できません。");
        };
        const auto before = tree(output);
        // Failing to read Drive must surface with the reader's own message, not as a missing
        // record. An empty expectation means nothing was thrown.
        EXPECT_EQ(failure_of([&] { remove_local_copy_after_upload(output, UNIT, drive); }), c.failure);
        // Exactly one question per call: none would mean the copy was judged without Drive.
        EXPECT_EQ(asked, 1);
        if (c.failure.empty()) {
            EXPECT_FALSE(fs::exists(folder));
        } else {
            EXPECT_EQ(tree(output), before);
        }
        fs::remove_all(folder);
    }
}

TEST_F(LocalCopies, TheSweepAsksDriveInBatchesAndRemovesOnlyWhatDriveHolds) {
    std::vector<std::string> units;
    for (int i = 0; i < 252; ++i) {
        char unit[64];
        // The counter fills the last five digits of the time, so the ids run from 185800000 to
        // 185800251 and keep the form of a unit id.
        std::snprintf(unit, sizeof unit, "unit_local_20260910T1858%05dZ_ABCDEFGH", i);
        units.push_back(unit);
        fs::create_directories(output / unit);
    }
    // This folder must not be asked about. If it were, the last batch below would hold 52 names
    // instead of 51.
    fs::create_directories(output / "not-a-unit");
    const std::string active = units[0], held = units[1], differing = units[2];
    // The empty folder can be removed with a plain remove; make_copy then creates it again with
    // files in it.
    fs::remove(output / held);
    const auto record = record_of(make_copy(held), held);
    auto other = record_of(make_copy(differing), differing);
    // The hash has the right length but does not match the file, so Drive knows this unit and
    // holds something else.
    other.files["rgb.mp4"]["sha256"] = std::string(64, '0');

    std::vector<std::size_t> asked;
    std::vector<std::string> lines;
    LocalCleanupCounts counts;
    remove_saved_local_recordings(
        output, {active},
        [&](const std::set<std::string>& batch) {
            asked.push_back(batch.size());
            EXPECT_FALSE(batch.contains(active));
            std::map<std::string, DriveRecording> answer;
            if (batch.contains(held)) answer[held] = record;
            if (batch.contains(differing)) answer[differing] = other;
            // The other 249 units asked about are missing from the answer, as for recordings Drive
            // does not hold.
            return answer;
        },
        counts, [&](const std::string& line) { lines.push_back(line); });
    // Of the 252 unit folders the active one is left out, and the remaining 251 split into 100,
    // 100 and 51.
    EXPECT_EQ(asked, (std::vector<std::size_t>{100, 100, 51}));
    EXPECT_EQ(counts.local_cleaned, 1);
    // Only the differing copy counts as pending. Units Drive did not answer for stay in place
    // without being counted or logged, as units[200] shows below.
    EXPECT_EQ(counts.local_cleanup_pending, 1);
    EXPECT_EQ(lines, std::vector<std::string>{LOCAL_MISMATCH_MESSAGE});
    EXPECT_FALSE(fs::exists(output / held));
    EXPECT_TRUE(fs::exists(output / differing / "rgb.mp4"));
    EXPECT_TRUE(fs::exists(output / units[200]));

    // A failed Drive read is logged and ends the sweep; the session goes on.
    asked.clear();
    lines.clear();
    // The active set is empty this time, and 251 unit folders are still there, enough for three
    // batches. Being asked once therefore shows that the sweep stopped at the first failure and
    // did not try the rest. The exception must not reach this test.
    remove_saved_local_recordings(
        output, {},
        [&](const std::set<std::string>& batch) -> std::map<std::string, DriveRecording> {
            asked.push_back(batch.size());
            throw ImportFailure("Google Driveの保存状況を確認できません。");
        },
        counts, [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(lines, std::vector<std::string>{"Google Driveの保存状況を確認できません。"});
}

}  // namespace
}  // namespace merovane
