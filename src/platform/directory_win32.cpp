// Windows side of directory.h. A held folder is open without FILE_SHARE_DELETE, so nobody can rename, delete
// or replace it until it is closed: a path below a held folder keeps meaning what it meant when the folder
// was opened. Junctions and links are refused where a folder or file is opened (FILE_FLAG_OPEN_REPARSE_POINT
// makes the entry itself be opened and judged, never its target).
#include "platform/directory.h"

#include <windows.h>

#include <cstddef>

#include "platform/unicode.h"

namespace merovane::platform {

namespace {

[[noreturn]] void throw_last(const char* what, const fs::path& path, DWORD error = ::GetLastError()) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

void check_component(const std::string& name, const fs::path& folder) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos)
        throw_last("name", folder, ERROR_INVALID_NAME);
}

fs::path child_path(const fs::path& folder, const std::string& name) {
    check_component(name, folder);
    return folder / fs::u8path(name);
}

bool is_reparse_point(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return true;
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The same volume and file index: the same folder or file.
bool same_entry(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

BY_HANDLE_FILE_INFORMATION information(HANDLE h, const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) throw_last("file information", path);
    return info;
}

}  // namespace

Directory::Directory(Directory&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = INVALID;
}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::CloseHandle(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = INVALID;
    }
    return *this;
}

Directory::~Directory() {
    if (handle_ != INVALID) ::CloseHandle(handle_);
}

Directory Directory::open(const fs::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last("open folder", path);
    Directory folder(h, path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) throw_last("open folder", path);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || is_reparse_point(h))
        throw_last("open folder", path, ERROR_DIRECTORY);
    return folder;
}

Directory Directory::open_child(const std::string& name, unsigned /*mode*/) const {
    // Folders made here inherit the access list of the held folder, owner-only in the user's profile.
    const fs::path path = child_path(path_, name);
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        throw_last("mkdir", path);
    return open(path);
}

Directory Directory::open_existing(const std::string& name) const {
    return open(child_path(path_, name));
}

Directory::Kind Directory::kind(const std::string& name) const {
    const fs::path path = child_path(path_, name);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Kind::none;
        throw_last("attributes", path, error);
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Kind::other;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::file;
}

std::vector<std::pair<std::string, Directory::Kind>> Directory::entries() const {
    // A handle of its own, so listings from two threads never share a position; the held folder cannot move,
    // so its path still names it, and the identity compare makes sure of that.
    const Directory listed = open(path_);
    if (!same_entry(information(listed.handle_, path_), information(handle_, path_)))
        throw_last("list", path_, ERROR_PATH_NOT_FOUND);
    std::vector<std::pair<std::string, Kind>> result;
    alignas(LONGLONG) std::byte buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(listed.handle_, request, buffer, sizeof buffer)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) return result;
            throw_last("list", path_, error);
        }
        request = FileIdBothDirectoryInfo;
        for (const std::byte* at = buffer;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                const Kind what = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Kind::other
                                  : (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? Kind::directory
                                                                                             : Kind::file;
                result.emplace_back(utf16_to_utf8(name), what);
            }
            if (info->NextEntryOffset == 0) break;
            at += info->NextEntryOffset;
        }
    }
}

File Directory::open_read(const std::string& name) const {
    const fs::path path = child_path(path_, name);
    HANDLE h =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last("open", path);
    File file(h, path);
    if (is_reparse_point(h) || ::GetFileType(h) != FILE_TYPE_DISK)
        throw_last("open", path, ERROR_INVALID_PARAMETER);
    return file;
}

File Directory::create_exclusive(const std::string& name, unsigned mode) const {
    // CREATE_NEW fails on any existing entry, a link included, and never follows one.
    return File::create_exclusive(child_path(path_, name), mode);
}

void Directory::rename(const std::string& from, const std::string& to) const {
    const fs::path source = child_path(path_, from);
    if (!::MoveFileExW(source.c_str(), child_path(path_, to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw_last("rename", source);
}

void Directory::remove(const std::string& name) const {
    const fs::path path = child_path(path_, name);
    if (!::DeleteFileW(path.c_str())) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) throw_last("remove", path, error);
    }
}

void Directory::remove_folder(const std::string& name) const {
    const fs::path path = child_path(path_, name);
    // RemoveDirectoryW would remove a junction or a folder link itself; a file link must fail as a file
    // would.
    if (kind(name) != Kind::directory) throw_last("remove folder", path, ERROR_DIRECTORY);
    if (!::RemoveDirectoryW(path.c_str())) throw_last("remove folder", path);
}

bool Directory::holds(const std::string& name, const Directory& child) const {
    const fs::path path = child_path(path_, name);
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION entry{};
    const bool ok = ::GetFileInformationByHandle(h, &entry) && !is_reparse_point(h);
    ::CloseHandle(h);
    return ok && same_entry(entry, information(child.handle_, child.path_));
}

bool Directory::is_at(const fs::path& path) const {
    try {
        const Directory there = open(path);
        return same_entry(information(there.handle_, path), information(handle_, path_));
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

Directory Directory::move_child(const std::string& from, Directory child, const Directory& target,
                                const std::string& to) const {
    // Nobody can rename a held folder, this process included: the handle is let go just before the move and
    // the folder that arrives is compared with the one held.
    const fs::path source = child_path(path_, from);
    const fs::path destination = child_path(target.path_, to);
    if (!holds(from, child)) throw_last("move", source, ERROR_PATH_NOT_FOUND);
    const BY_HANDLE_FILE_INFORMATION held = information(child.handle_, child.path_);
    child = Directory();
    // Without MOVEFILE_REPLACE_EXISTING an existing entry at the destination makes the move fail.
    if (!::MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH))
        throw_last("move", source);
    Directory moved;
    try {
        moved = open(destination);
    } catch (const fs::filesystem_error&) {
    }
    if (moved.handle_ == INVALID || !same_entry(information(moved.handle_, destination), held)) {
        moved = Directory();
        ::MoveFileExW(destination.c_str(), source.c_str(), MOVEFILE_WRITE_THROUGH);
        throw_last("move", source, ERROR_PATH_NOT_FOUND);
    }
    return moved;
}

void Directory::sync() const {}

}  // namespace merovane::platform
