/*
 * Builds a small recording folder on disk, changes one thing at a time and looks at how the folder
 * checks respond. validate_local_files compares the entries on disk with the files the metadata
 * lists; verify_local also compares digests and the metadata itself. The import lock is tried on a
 * temporary folder of its own. Most refusals are told apart by their message, so rewording one
 * breaks these tests.
 */
#include "core/local_files.h"
#include "support/failure.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/checksum.h"
#include "core/import_lock.h"
#include "support/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const char* FILE_SET =
    "録画に必要なファイルが揃っていないか、別のファイルが含まれています。管理者に確認してください。";
const char* ODD_ENTRY = "録画フォルダに読み込めないファイルが含まれています。管理者に確認してください。";

// A PC copy of an E2-style recording with a sub-folder, and the matching expected digests.
struct Folder {
    // Must be declared before path, whose initialiser uses it.
    TempDir dir;
    fs::path path = dir / "unit";
    Json metadata =
        Json::parse(R"({"schema": "merovane.e2.raw.v1", "files": ["Camera0/video.mp4", "metadata.json"],
        "preview_file": "Camera0/video.mp4", "note": "日本語"})");
    std::map<std::string, std::string> expected;

    // metadata.json has to be on disk before the digests are taken, since it is a listed file and
    // gets a digest too.
    Folder() {
        write_file(path / "Camera0" / "video.mp4", "video-bytes");
        write_file(path / "metadata.json", json_text::pretty(metadata, true));
        for (const auto& name : {"Camera0/video.mp4", "metadata.json"})
            expected[name] = checksum(path / name);
    }
};

using testing::failure_of;

TEST(ValidateLocalFiles, ExactFileSetWithDesktopLitterTolerated) {
    Folder f;
    // Without a second argument the metadata comes from the folder's own metadata.json.
    EXPECT_TRUE(json_text::equal(validate_local_files(f.path), f.metadata));
    write_file(f.path / "Thumbs.db", "x");
    write_file(f.path / "Camera0" / ".DS_Store", "x");
    EXPECT_NO_THROW(validate_local_files(f.path, f.metadata));
}

TEST(ValidateLocalFiles, RefusesStrayMissingAndOddEntries) {
    // Each case damages a fresh Folder. Even an empty extra folder is a deviation, and the link is
    // refused as an odd entry although it is also missing from the list.
    const std::pair<const char*, std::function<void(Folder&)>> cases[] = {
        {"stray_file", [](Folder& f) { write_file(f.path / "notes.txt", "x"); }},
        {"empty_extra_folder", [](Folder& f) { fs::create_directory(f.path / "Extra"); }},
        {"missing_file", [](Folder& f) { fs::remove(f.path / "Camera0" / "video.mp4"); }},
        {"linked_file",
         [](Folder& f) { fs::create_symlink(f.path / "metadata.json", f.path / "Camera0" / "l"); }},
    };
    for (const auto& [name, damage] : cases) {
        Folder f;
        damage(f);
        std::string message = failure_of([&] { validate_local_files(f.path, f.metadata); });
        EXPECT_EQ(message, std::string(name) == std::string("linked_file") ? ODD_ENTRY : FILE_SET) << name;
    }
    Folder f;
    // The target is a valid recording, so the link itself is what gets refused.
    fs::create_directory_symlink(f.path, f.dir / "link");
    EXPECT_EQ(failure_of([&] { validate_local_files(f.dir / "link"); }),
              "この録画フォルダを開けません。管理者に保存場所を確認してもらってください。");
}

TEST(VerifyLocal, ComparesEveryFileAndTheMetadataAgain) {
    Folder f;
    EXPECT_NO_THROW(verify_local(f.path, f.expected, f.metadata));

    auto wrong = f.expected;
    wrong["Camera0/video.mp4"] = std::string(64, '0');
    EXPECT_EQ(failure_of([&] { verify_local(f.path, wrong, f.metadata); }),
              "録画データが元のファイルと一致しません（Camera0/video.mp4）。管理者に確認してください。");

    auto fewer = f.expected;
    // Both files are still on disk and in the metadata; it is the names in the digest map that no
    // longer fit.
    fewer.erase("metadata.json");
    EXPECT_EQ(failure_of([&] { verify_local(f.path, fewer, f.metadata); }),
              "録画の照合情報がファイル一覧と一致しません。管理者に確認してください。");

    // The same members in another order are the same metadata.
    Json reordered = Json::parse(R"({"note": "日本語", "preview_file": "Camera0/video.mp4",
        "files": ["Camera0/video.mp4", "metadata.json"], "schema": "merovane.e2.raw.v1"})");
    EXPECT_NO_THROW(verify_local(f.path, f.expected, reordered));

    Json other = f.metadata;
    // The note affects neither the file list nor the digests, so a refusal shows that other
    // members are compared too.
    other["note"] = "別";
    EXPECT_EQ(failure_of([&] { verify_local(f.path, f.expected, other); }),
              "映像と録画情報が一致しません。管理者に確認してください。");

    CancelEvent cancel;
    // Set before the call: cancellation ends a check that would otherwise succeed, and does so
    // with its own exception type.
    cancel.set();
    EXPECT_THROW(verify_local(f.path, f.expected, f.metadata, &cancel), ImportCancelled);
}

TEST(ImportLock, RefusesSecondHolderAndLinkedPlaces) {
    TempDir dir;
    {
        // The lock lasts as long as the returned object, so the end of the inner block releases
        // it.
        auto held = import_lock(dir.path());
        EXPECT_EQ(failure_of([&] { import_lock(dir.path()); }), LOCK_BUSY_MESSAGE);
    }
    EXPECT_NO_THROW(import_lock(dir.path()));
    fs::create_directory_symlink(dir.path(), dir / "linked");
    EXPECT_EQ(failure_of([&] { import_lock(dir / "linked"); }), LOCK_PLACE_MESSAGE);
    EXPECT_EQ(failure_of([&] { import_lock(dir / "missing"); }), LOCK_PLACE_MESSAGE);
    fs::create_directory(dir / "other");
    // The folder is an ordinary one here; the lock file inside it is the link.
    fs::create_symlink(dir / "import.lock", dir / "other" / "import.lock");
    EXPECT_EQ(failure_of([&] { import_lock(dir / "other"); }), LOCK_PLACE_MESSAGE);
}

}  // namespace
}  // namespace merovane
