/*
 * Checks the file system helpers against real entries in a temporary folder. Link tests judge a
 * single entry or each entry along a path as written. Files are created exclusively and read
 * either in sequence or at an offset, and renames come in a replacing and a refusing form.
 * Failures arrive as filesystem_error, while an already existing folder is an ordinary false
 * result.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace merovane::platform {
namespace {

using merovane::testing::read_file;
using merovane::testing::TempDir;
using merovane::testing::write_file;

TEST(IsLink, JudgesTheEntryItself) {
    TempDir dir;
    write_file(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "file-link");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A dangling link still counts as a link, so the entry itself is examined and not its target.
    // Missing paths give false, not an error.
    const std::pair<fs::path, bool> cases[] = {
        {dir / "file", false},           {dir / "folder", false},  {dir / "file-link", true},
        {dir / "folder-link", true},     {dir / "dangling", true}, {dir / "missing", false},
        {dir / "file" / "below", false},  // a path under a file does not exist either
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_link(path), expected) << path;
}

TEST(HasLinkInPath, LooksAtEveryEntryAsWrittenIncludingThoseBeforeDotDot) {
    testing::TempDir dir;
    fs::create_directories(dir / "real" / "inner");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const std::pair<fs::path, bool> cases[] = {
        {dir / "real" / "inner" / "x", false},
        {dir / "real" / "inner" / ".." / "x", false},
        {dir / "link" / "x", true},
        {dir / "link" / ".." / "x", true},  // the system follows "link" before it climbs back
        {dir / "." / "link" / "inner", true},
        {dir / "link", true},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(has_link_in_path(path), expected) << path;
}

TEST(IsLink, OtherErrorsPassOn) {
    TempDir dir;
    // Linux file systems commonly limit a name to 255 bytes, so 300 brings an error other than
    // "not found", which must not be read as "no link".
    EXPECT_THROW(is_link(dir / std::string(300, 'n')), fs::filesystem_error);  // name too long
}

TEST(File, ExclusiveCreateHonoursModeAndRefusesExistingNames) {
    TempDir dir;
    auto file = File::create_exclusive(dir / "new", 0600);
    file.write("abc", 3);
    file.sync();
    file.close();
    struct stat info {};
    ASSERT_EQ(::stat((dir / "new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(dir / "new"), "abc");
    EXPECT_THROW(File::create_exclusive(dir / "new", 0600), fs::filesystem_error);
    fs::create_symlink(dir / "elsewhere", dir / "link");
    // The link dangles, so a create that followed it would succeed and make "elsewhere"; the next
    // check shows that nothing was made there.
    EXPECT_THROW(File::create_exclusive(dir / "link", 0600), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(File, ReadsWholeRequestsAndAtOffsets) {
    TempDir dir;
    write_file(dir / "f", "0123456789");
    auto file = File::open_read(dir / "f");
    EXPECT_EQ(file.size(), 10u);
    char buffer[16] = {};
    EXPECT_EQ(file.read_at(buffer, 4, 6), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // The earlier read at offset 6 did not move the file position, so this one still starts at 0
    // and gets all 10 bytes. The following 0 marks the end of the file.
    EXPECT_EQ(file.read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(file.read(buffer, sizeof buffer), 0u);
    EXPECT_THROW(File::open_read(dir / "missing"), fs::filesystem_error);
}

TEST(Rename, ReplacingAndNonReplacingForms) {
    TempDir dir;
    write_file(dir / "a", "new");
    write_file(dir / "b", "old");
    atomic_rename(dir / "a", dir / "b");
    EXPECT_EQ(read_file(dir / "b"), "new");
    EXPECT_FALSE(fs::exists(dir / "a"));
    fs::create_directory(dir / "src");
    fs::create_directory(dir / "dst");
    // Both folders are empty, and a plain POSIX rename would silently replace an empty target
    // folder, so this case tells the two forms apart.
    try {
        rename_no_replace(dir / "src", dir / "dst");
        FAIL() << "replaced an existing folder";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    rename_no_replace(dir / "src", dir / "moved");
    EXPECT_TRUE(fs::is_directory(dir / "moved"));
    sync_directory(dir.path());
}

TEST(CreateDirectory, SetsModeAndReportsExisting) {
    TempDir dir;
    EXPECT_TRUE(create_directory(dir / "d", 0700));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "d").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A folder already there gives false, but a file at the name is an error, since no folder can
    // be used there.
    EXPECT_FALSE(create_directory(dir / "d", 0700));
    write_file(dir / "f", "x");
    EXPECT_THROW(create_directory(dir / "f", 0700), fs::filesystem_error);
    EXPECT_GT(free_space(dir.path()), 0u);
}

}  // namespace
}  // namespace merovane::platform
