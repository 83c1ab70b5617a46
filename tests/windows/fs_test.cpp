/*
 * Exercises the file system layer on real temporary folders, often under a Japanese name with a
 * space: link detection, exclusive file creation, renames, folder creation and free space. Each
 * test builds its own TempDir, so none depends on what another left behind. Link tests first try
 * to make the link and skip if the system cannot. Refusals are checked by exception, and where the
 * reason matters the error code is compared with a portable condition.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "platform/unicode.h"
#include "support/temp_dir.h"

namespace merovane::platform {
namespace {

using merovane::testing::TempDir;

const std::string FOLDER =
    "\xE9\x8C\xB2\xE7\x94\xBB \xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80";  // 録画 フォルダ

// The mount-point reparse buffer (not in MinGW's headers): what `mklink /J` writes.
struct MountPointBuffer {
    // The first 8 bytes (tag, data_length, reserved) are a header that data_length leaves out.
    DWORD tag;
    WORD data_length;
    WORD reserved;
    // Offsets and lengths are in bytes, not characters. Offsets count from the start of `path`,
    // and lengths leave out the terminating NUL.
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    // Really variable in length: both names follow one another here, each with its NUL, so the
    // buffer must be allocated larger than the struct.
    WCHAR path[1];
};

// Makes `link` a directory junction to `target` the way the system's own tools do. Returns the error on
// failure so the caller can say why it skips.
DWORD create_junction(const fs::path& link, const fs::path& target) {
    // A mount point is set on an existing, empty directory, so the folder has to be made first.
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return ::GetLastError();
    // Backup semantics are required to open a directory at all, and the reparse flag opens the
    // folder itself instead of following a link.
    HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).native();
    const std::wstring print = fs::absolute(target).native();
    // The 2 extra characters are the NULs after the two names. The vector starts zeroed, so
    // `reserved` needs no assignment.
    std::vector<char> buffer(sizeof(MountPointBuffer) +
                             (substitute.size() + print.size() + 2) * sizeof(WCHAR));
    auto* mount = reinterpret_cast<MountPointBuffer*>(buffer.data());
    mount->tag = IO_REPARSE_TAG_MOUNT_POINT;
    mount->substitute_offset = 0;
    mount->substitute_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    // For the target C:\t the substitute has 8 characters: substitute_length is 16, print_offset
    // 18 (past the NUL) and print_length 8.
    mount->print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(WCHAR));
    mount->print_length = static_cast<WORD>(print.size() * sizeof(WCHAR));
    std::memcpy(mount->path, substitute.c_str(), (substitute.size() + 1) * sizeof(WCHAR));
    std::memcpy(mount->path + substitute.size() + 1, print.c_str(), (print.size() + 1) * sizeof(WCHAR));
    // Counts the four WORD fields and both names with their NULs. For C:\t that is 8 + (8 + 4 + 2)
    // * 2 = 36, and the call below passes 8 + 36 = 44 bytes.
    mount->data_length =
        static_cast<WORD>(4 * sizeof(WORD) + (substitute.size() + print.size() + 2) * sizeof(WCHAR));
    DWORD returned = 0;
    BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), 8 + mount->data_length, nullptr, 0,
                                &returned, nullptr);
    // Read before CloseHandle, which could change the thread's last error.
    DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    return error;
}

TEST(IsLink, JunctionsAndSymbolicLinksAreLinksFoldersAndFilesAreNot) {
    TempDir dir;
    const auto target = dir.path() / utf8_to_path(FOLDER);
    fs::create_directories(target);
    merovane::testing::write_file(target / "clip.mp4", "data");
    EXPECT_FALSE(is_link(target));
    EXPECT_FALSE(is_link(target / "clip.mp4"));
    // A missing path is neither a link nor an error: both queries answer false without throwing.
    EXPECT_FALSE(is_link(dir / "missing"));
    EXPECT_FALSE(exists_or_link(dir / "missing"));

    const auto junction = dir.path() / utf8_to_path(FOLDER + " junction");
    if (DWORD error = create_junction(junction, target); error != 0) {
        // Wine answers ERROR_NOT_SUPPORTED (50) here and its `mklink /J` fails the same way, so a junction
        // is only shown on Windows itself.
        GTEST_SKIP() << "this system cannot create a junction (FSCTL_SET_REPARSE_POINT error " << error
                     << ")";
    }
    EXPECT_TRUE(is_link(junction));
    EXPECT_TRUE(exists_or_link(junction));
    // The file itself is no link; the junction above it is what must be found. The same file
    // reached through its real folder is clear.
    EXPECT_TRUE(has_link_in_path(junction / "clip.mp4"));
    EXPECT_FALSE(has_link_in_path(target / "clip.mp4"));
    // The callback can accept a link: answering true for the junction makes the path count as free
    // of links.
    EXPECT_FALSE(has_link_in_path(junction / "clip.mp4", [](const fs::path&) { return true; }));
}

TEST(IsLink, SymbolicLinkIsALink) {
    TempDir dir;
    merovane::testing::write_file(dir / "file", "x");
    const auto link = dir / "file-link";
    if (!::CreateSymbolicLinkW(link.c_str(), (dir / "file").c_str(), 0x2 /* unprivileged create */)) {
        GTEST_SKIP() << "symbolic links need a privilege this account lacks (error " << ::GetLastError()
                     << ")";
    }
    if (!exists_or_link(link)) {
        GTEST_SKIP()
            << "CreateSymbolicLinkW reported success and created nothing (Wine has no symbolic links)";
    }
    EXPECT_TRUE(is_link(link));
}

TEST(File, ExclusiveCreateWritesReadsAndRefusesExistingNames) {
    TempDir dir;
    const auto path = dir.path() / utf8_to_path(FOLDER + ".json");
    {
        // The inner scope and the explicit close end the writing handle before the name is tried
        // again and reopened.
        File file = File::create_exclusive(path, 0600);
        file.write("0123456789", 10);
        file.sync();
        EXPECT_EQ(file.size(), 10u);
        file.close();
    }
    try {
        // Uses try and catch because the code and the path carried by the exception are checked
        // too, not just that it throws.
        File::create_exclusive(path, 0600);
        ADD_FAILURE() << "an existing file was overwritten";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists) << error.code().value();
        EXPECT_EQ(error.path1(), path);
    }
    File file = File::open_read(path);
    char buffer[16] = {};
    // From offset 6, 4 of the 10 bytes remain; from offset 8 only 2 do, so a short count marks the
    // end of the file.
    EXPECT_EQ(file.read_at(buffer, 4, 6), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(file.read_at(buffer, 4, 8), 2u);
    // Gets all 10 bytes, which shows that the read_at calls left the sequential position at 0 and
    // that the refused create kept the contents. The next read returns 0 for end of file.
    EXPECT_EQ(file.read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(file.read(buffer, sizeof buffer), 0u);
    EXPECT_THROW(File::open_read(dir / "missing"), fs::filesystem_error);
}

TEST(Rename, ReplacingAndNonReplacingForms) {
    TempDir dir;
    merovane::testing::write_file(dir / "a", "new");
    merovane::testing::write_file(dir / "b", "old");
    atomic_rename(dir / "a", dir / "b");
    EXPECT_EQ(merovane::testing::read_file(dir / "b"), "new");
    EXPECT_FALSE(fs::exists(dir / "a"));

    fs::create_directories(dir / "staged");
    fs::create_directories(dir / "published");
    try {
        rename_no_replace(dir / "staged", dir / "published");
        ADD_FAILURE() << "a folder was replaced";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists) << error.code().value();
    }
    try {
        // A file moved onto a folder must give the same error as a folder moved onto a folder, so
        // callers can test for one condition.
        rename_no_replace(dir / "b", dir / "staged");
        ADD_FAILURE() << "a file replaced a folder";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists) << error.code().value();
    }
    // Works only if the refused attempts above left "staged" in place.
    rename_no_replace(dir / "staged", dir.path() / utf8_to_path(FOLDER));
    EXPECT_TRUE(fs::is_directory(dir.path() / utf8_to_path(FOLDER)));
    // Passes if it does not throw; there is no result to compare.
    sync_directory(dir.path());
}

// Not named after create_directory: the UNICODE macro would turn that name into CreateDirectoryW.
TEST(NewDirectory, ReportsNewAndExistingAndRefusesAFile) {
    TempDir dir;
    // True means the folder was created and false that it was already there. A file holding the
    // name is an error, since no folder can be used there.
    EXPECT_TRUE(create_directory(dir / "new", 0700));
    EXPECT_FALSE(create_directory(dir / "new", 0700));
    merovane::testing::write_file(dir / "file", "x");
    EXPECT_THROW(create_directory(dir / "file", 0700), fs::filesystem_error);
}

TEST(FreeSpace, IsReportedForAFolderAndAMissingPathFails) {
    TempDir dir;
    EXPECT_GT(free_space(dir.path()), 0u);
    // Neither the last name nor its parent exists, so the query has no existing folder to fall
    // back on one level up.
    EXPECT_THROW(free_space(dir / "missing" / "deeper"), fs::filesystem_error);
}

}  // namespace
}  // namespace merovane::platform
