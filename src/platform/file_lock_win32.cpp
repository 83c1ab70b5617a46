/*
 * Implements the lock with LockFileEx on one byte of the lock file, through a handle that the
 * FileLock object owns. try_acquire opens the file, tries the lock once and hands the handle over
 * only on success. A null handle_ means nothing is held; moves leave the source in that state, so
 * release() acts once per lock.
 */
#include "platform/file_lock.h"

#include <windows.h>

namespace merovane::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    // Sharing read and write lets a second contender open the file and reach LockFileEx, where a
    // held lock is told apart from a real error. Without it the open itself would fail and throw.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::filesystem::filesystem_error(
            "open", path, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    OVERLAPPED at{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        // Saved first, because CloseHandle may overwrite the last error.
        DWORD error = ::GetLastError();
        ::CloseHandle(h);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
        throw std::filesystem::filesystem_error(
            "lock", path, std::error_code(static_cast<int>(error), std::system_category()));
    }
    FileLock lock;
    lock.handle_ = h;
    return lock;
}

void FileLock::release() {
    if (handle_ != nullptr) {
        // The range must match the one locked: one byte at offset 0.
        OVERLAPPED at{};
        ::UnlockFileEx(handle_, 0, 1, 0, &at);
        ::CloseHandle(handle_);
        handle_ = nullptr;
    }
}

bool FileLock::held() const {
    return handle_ != nullptr;
}

}  // namespace merovane::platform
