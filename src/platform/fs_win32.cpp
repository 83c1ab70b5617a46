// Windows side of fs.h. Junctions count as links: their reparse tag is IO_REPARSE_TAG_MOUNT_POINT.
#include "platform/fs.h"

#include <windows.h>

namespace merovane::platform {

namespace {

// The default for error is evaluated at the call, so a call without it must directly follow the
// failed API call; code that does other work in between saves the code first and passes it in.
[[noreturn]] void throw_last(const char* what, const fs::path& path, DWORD error = ::GetLastError()) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

constexpr DWORD MOUNT_POINT_TAG = 0xA0000003;

}  // namespace

// Throws when the entry exists but cannot be opened or queried, so false means "missing" or "not a
// link", never "unknown". FILE_FLAG_BACKUP_SEMANTICS is there because CreateFileW opens folders
// only with it, and junctions are folders.
bool is_link(const fs::path& path) {
    // The entry itself is opened (FILE_FLAG_OPEN_REPARSE_POINT) and asked for its reparse tag; a symbolic
    // link and a junction (IO_REPARSE_TAG_MOUNT_POINT) are links, other reparse points (cloud placeholders,
    // deduplicated files) are ordinary files.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
        throw_last("open", path, error);
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    BOOL ok = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
    // Saved before CloseHandle, which may overwrite the thread's last error.
    DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    if (!ok) throw_last("attributes", path, error);
    // ReparseTag has a meaning only when this attribute is set.
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    return info.ReparseTag == IO_REPARSE_TAG_SYMLINK || info.ReparseTag == MOUNT_POINT_TAG;
}

// The source gives up its handle, so exactly one of the two destructors closes it.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = INVALID;
}

File& File::operator=(File&& other) noexcept {
    // Without this test a self-assignment would close the handle and then lose it.
    if (this != &other) {
        if (handle_ != INVALID) ::CloseHandle(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = INVALID;
    }
    return *this;
}

// A failed close goes unnoticed here; call close() where it must be reported.
File::~File() {
    if (handle_ != INVALID) ::CloseHandle(handle_);
}

// Leaving out FILE_SHARE_WRITE makes the open fail while someone has the file open for writing,
// and keeps new writers out as long as this handle lives. Others may still rename or delete the
// file.
File File::open_read(const fs::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last("open", path);
    return File(h, path);
}

// The type can only be asked of an open handle, so the file is opened first; when it is refused,
// the local File closes the handle as the exception leaves. GetFileType's answer is no API error,
// hence the explicit code.
File File::open_read_regular(const fs::path& path) {
    File file = open_read(path);
    // Folders cannot be opened this way at all; a character device (CON, NUL) or a pipe is refused here.
    if (::GetFileType(file.handle_) != FILE_TYPE_DISK) throw_last("open", path, ERROR_INVALID_PARAMETER);
    return file;
}

// CREATE_NEW fails when the name already exists, so an existing file is never truncated. Share
// mode 0 keeps everyone else from opening the file until this handle is closed.
File File::create_exclusive(const fs::path& path, unsigned /*mode*/) {
    // Windows has no permission bits; files in the user's profile inherit its owner-only access list.
    HANDLE h =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last("create", path);
    return File(h, path);
}

// Repeats until size bytes have arrived or the file ends, so a result below size means end of
// file, not a partial read.
std::size_t File::read(void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // ReadFile counts in 32 bits, so large requests go in pieces of at most 1 GiB: 2.5 GiB
        // takes reads of 1, 1 and 0.5 GiB.
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle_, out + done, want, &got, nullptr)) throw_last("read", path_);
        if (got == 0) break;
        done += got;
    }
    return done;
}

// Returns fewer than size bytes only at the end of the file. It moves the shared position while it
// works, so one File must not be read from two threads at once.
std::size_t File::read_at(void* buffer, std::size_t size, std::uint64_t offset) {
    // ReadFile with an offset still moves a synchronous handle's file position, so the position is put back:
    // a sequential read() after read_at() continues where it was.
    LARGE_INTEGER position_before{};
    if (!::SetFilePointerEx(handle_, LARGE_INTEGER{}, &position_before, FILE_CURRENT))
        throw_last("seek", path_);
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at{};
        std::uint64_t position = offset + done;
        // The 64-bit position is split into two halves: 5 GiB (0x140000000) gives Offset
        // 0x40000000 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(position & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle_, out + done, want, &got, &at)) {
            // With an OVERLAPPED given, a read starting at or past the end fails with this code
            // instead of succeeding with zero bytes.
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            throw_last("read", path_);
        }
        if (got == 0) break;
        done += got;
    }
    if (!::SetFilePointerEx(handle_, position_before, nullptr, FILE_BEGIN)) throw_last("seek", path_);
    return done;
}

// Returns only when all bytes were accepted; on an exception, part of the data may already be in
// the file.
void File::write(const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(handle_, in + done, want, &put, nullptr)) throw_last("write", path_);
        done += put;
    }
}

// FlushFileBuffers needs a handle with write access, which create_exclusive gives and open_read
// does not.
void File::sync() {
    if (!::FlushFileBuffers(handle_)) throw_last("flush", path_);
}

std::uint64_t File::size() const {
    LARGE_INTEGER value{};
    if (!::GetFileSizeEx(handle_, &value)) throw_last("size", path_);
    return static_cast<std::uint64_t>(value.QuadPart);
}

void File::close() {
    if (handle_ == INVALID) return;
    HANDLE h = handle_;
    // Cleared before the close, so that after a failure the destructor does not close the same
    // handle value again. A second close() does nothing.
    handle_ = INVALID;
    if (!::CloseHandle(h)) throw_last("close", path_);
}

void sync_directory(const fs::path&) {}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy and
// a delete. MOVEFILE_WRITE_THROUGH holds the return back until the move has reached the disk.
void atomic_rename(const fs::path& from, const fs::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw_last("rename", from);
    }
}

// Leaving out MOVEFILE_REPLACE_EXISTING is what makes an existing target an error.
void rename_no_replace(const fs::path& from, const fs::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) throw_last("rename", from);
}

// True means this call made the folder, false that it was already there. A file of the same name
// also gives ERROR_ALREADY_EXISTS, so the folder test decides between false and an exception. A
// missing parent throws.
bool create_directory(const fs::path& path, unsigned /*mode*/) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS && fs::is_directory(path)) return false;
    throw_last("mkdir", path, error);
}

std::uint64_t free_space(const fs::path& path) {
    ULARGE_INTEGER available{};
    // The first output counts the bytes available to the calling user, which a disk quota can make
    // smaller than the volume's free space.
    if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) throw_last("free space", path);
    return available.QuadPart;
}

namespace {

DWORD volume_serial(const fs::path& path) {
    // FILE_FLAG_BACKUP_SEMANTICS opens folders too; no access rights are needed to read the volume's serial.
    HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last("open", path);
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) throw_last("file information", path);
    return info.dwVolumeSerialNumber;
}

}  // namespace

// Both paths must exist, or volume_serial throws. Links are followed, so a junction counts as
// being on its target's volume.
bool same_file_system(const fs::path& a, const fs::path& b) {
    return volume_serial(a) == volume_serial(b);
}

bool owned_by_current_user(const fs::path&) {
    return true;
}

}  // namespace merovane::platform
