// Held folders on every system: a held folder moved to another, the refusal to take whatever else stands at
// its name, the identity compare that says whether a name still leads to the held folder, and reading a
// folder's entries through its handle. Built for Linux and, cross-built, run under Wine.
#include "platform/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include "platform/unicode.h"
#include "support/temp_dir.h"

namespace merovane::platform {
namespace {

using merovane::testing::read_file;
using merovane::testing::TempDir;
using merovane::testing::write_file;

const std::string RECORDING = "\xE9\x8C\xB2\xE7\x94\xBB";  // 録画, as a name takes it on every system

// A held parent with a held child folder (holding one file) and a held target folder beside it.
struct Folders {
    TempDir dir;
    Directory parent;
    Directory target;
    Directory child;

    Folders() {
        fs::create_directories(dir / "parent");
        fs::create_directories(dir / "target");
        parent = Directory::open(dir / "parent");
        target = Directory::open(dir / "target");
        child = parent.open_child(RECORDING, 0700);
        write_file(child.path() / "clip.mp4", "recorded");
    }
    fs::path in_parent(const std::string& name) const { return dir.path() / "parent" / utf8_to_path(name); }
    fs::path in_target(const std::string& name) const { return dir.path() / "target" / utf8_to_path(name); }
};

TEST(Directory, MoveChildTakesTheHeldFolderAndGivesItBackHeldAtItsNewPlace) {
    Folders f;
    const Directory moved = f.parent.move_child(RECORDING, std::move(f.child), f.target, "published");
    EXPECT_EQ(f.parent.kind(RECORDING), Directory::Kind::none);
    EXPECT_EQ(read_file(f.in_target("published") / "clip.mp4"), "recorded");
    EXPECT_TRUE(moved.is_at(f.in_target("published")));
    EXPECT_TRUE(f.target.holds("published", moved));
    EXPECT_EQ(moved.path(), f.target.path() / "published");
    // The folder given back is the moved one: what is written through it lands there.
    moved.create_exclusive("metadata.json", 0600).write("{}", 2);
    EXPECT_EQ(read_file(f.in_target("published") / "metadata.json"), "{}");
}

TEST(Directory, MoveChildRefusesAndLeavesEverythingInPlace) {
    struct Case {
        const char* what;
        const char* from;             // the name given for the held child
        const char* existing_target;  // what already stands at the new name, if anything
    } cases[] = {
        {"another folder at the name", "other", nullptr},
        {"nothing at the name", "missing", nullptr},
        {"a folder at the new name", nullptr, "folder"},
        {"a file at the new name", nullptr, "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folders f;
        fs::create_directories(f.in_parent("other"));
        if (c.existing_target && std::string(c.existing_target) == "folder")
            fs::create_directories(f.in_target("published"));
        if (c.existing_target && std::string(c.existing_target) == "file")
            write_file(f.in_target("published"), "earlier");
        const std::string from = c.from ? c.from : RECORDING;
        EXPECT_THROW(f.parent.move_child(from, std::move(f.child), f.target, "published"),
                     fs::filesystem_error);
        EXPECT_EQ(read_file(f.in_parent(RECORDING) / "clip.mp4"), "recorded");
        EXPECT_EQ(f.parent.kind("other"), Directory::Kind::directory);
        const auto left = f.target.entries();
        EXPECT_EQ(left.size(), c.existing_target ? 1u : 0u);
        if (c.existing_target && std::string(c.existing_target) == "file") {
            EXPECT_EQ(read_file(f.in_target("published")), "earlier");
        }
    }
}

TEST(Directory, TheIdentityCompareTellsTheHeldFolderFromAnyOtherAtItsName) {
    Folders f;
    EXPECT_TRUE(f.parent.holds(RECORDING, f.child));
    EXPECT_TRUE(f.child.is_at(f.in_parent(RECORDING)));
    fs::create_directories(f.in_parent("other"));
    write_file(f.in_parent("file"), "x");
    for (const char* name : {"other", "file", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(f.parent.holds(name, f.child));
        EXPECT_FALSE(f.child.is_at(f.in_parent(name)));
    }
    // A folder with the same name and content elsewhere is another folder.
    fs::create_directories(f.in_target(RECORDING));
    EXPECT_FALSE(f.target.holds(RECORDING, f.child));
}

TEST(Directory, AHeldFolderMovedAwayIsNeverTakenForTheOneNowAtItsName) {
    Folders f;
    std::error_code moved_away;
    fs::rename(f.in_parent(RECORDING), f.in_parent("moved"), moved_away);
#if defined(_WIN32)
    // Held without delete sharing, the folder cannot be moved by anyone while it is held...
    EXPECT_TRUE(moved_away);
    EXPECT_TRUE(f.parent.holds(RECORDING, f.child));
    Directory moved = f.parent.move_child(RECORDING, std::move(f.child), f.target, "published");
    EXPECT_EQ(read_file(f.in_target("published") / "clip.mp4"), "recorded");
    // ...and it can once it is let go.
    moved = Directory();
    fs::rename(f.in_target("published"), f.in_target("again"));
    EXPECT_TRUE(fs::is_directory(f.in_target("again")));
#else
    // Where a held folder can be moved, another one put at its name is not the held folder.
    ASSERT_FALSE(moved_away);
    fs::create_directories(f.in_parent(RECORDING));
    EXPECT_FALSE(f.parent.holds(RECORDING, f.child));
    EXPECT_FALSE(f.child.is_at(f.in_parent(RECORDING)));
    EXPECT_TRUE(f.parent.holds("moved", f.child));
    EXPECT_THROW(f.parent.move_child(RECORDING, std::move(f.child), f.target, "published"),
                 fs::filesystem_error);
    EXPECT_TRUE(f.target.entries().empty());
    EXPECT_EQ(read_file(f.in_parent("moved") / "clip.mp4"), "recorded");
#endif
}

TEST(Directory, EntriesAreReadThroughTheHeldFolderAndEmptyFoldersRemoved) {
    Folders f;
    fs::create_directories(f.child.path() / "Camera0");
    auto entries = f.child.entries();
    std::sort(entries.begin(), entries.end());
    const std::vector<std::pair<std::string, Directory::Kind>> expected{
        {"Camera0", Directory::Kind::directory}, {"clip.mp4", Directory::Kind::file}};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(
        f.parent.entries(),
        (std::vector<std::pair<std::string, Directory::Kind>>{{RECORDING, Directory::Kind::directory}}));

    EXPECT_THROW(f.child.remove_folder("clip.mp4"), fs::filesystem_error);
    f.child.remove_folder("Camera0");
    EXPECT_EQ(f.child.kind("Camera0"), Directory::Kind::none);
    f.child.remove("clip.mp4");
    f.child = Directory();  // a held folder is removed only once let go
    EXPECT_THROW(f.parent.remove_folder("missing"), fs::filesystem_error);
    write_file(f.in_parent("full") / "kept", "x");
    EXPECT_THROW(f.parent.remove_folder("full"), fs::filesystem_error);
    f.parent.remove_folder(RECORDING);
    EXPECT_TRUE(f.parent.entries() ==
                (std::vector<std::pair<std::string, Directory::Kind>>{{"full", Directory::Kind::directory}}));
}

}  // namespace
}  // namespace merovane::platform
