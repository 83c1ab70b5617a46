#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace merovane::platform {

// flock() locks belong to the open file description, so two opens in one process exclude each other (unlike
// fcntl record locks, which a process would silently re-acquire).

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
    other.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("open", path,
                                                std::error_code(errno, std::generic_category()));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK || error == EAGAIN) return std::nullopt;
        throw std::filesystem::filesystem_error("flock", path,
                                                std::error_code(error, std::generic_category()));
    }
    FileLock lock;
    lock.handle_ = fd;
    return lock;
}

void FileLock::release() {
    if (handle_ >= 0) {
        ::flock(handle_, LOCK_UN);
        ::close(handle_);
        handle_ = -1;
    }
}

bool FileLock::held() const {
    return handle_ >= 0;
}

}  // namespace merovane::platform
