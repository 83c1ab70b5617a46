// POSIX side of directory.h: every step is an *at() call on the held descriptor with O_NOFOLLOW.
#include "platform/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace merovane::platform {

namespace {

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error = errno) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// One path component: no separator, not "." or "..", so a name can never climb out of the held folder.
void check_component(const std::string& name, const fs::path& folder) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw_errno("name", folder / name, EINVAL);
}

}  // namespace

Directory::Directory(Directory&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = INVALID;
}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::close(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = INVALID;
    }
    return *this;
}

Directory::~Directory() {
    if (handle_ != INVALID) ::close(handle_);
}

Directory Directory::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno("open folder", path);
    return Directory(fd, path);
}

Directory Directory::open_child(const std::string& name, unsigned mode) const {
    check_component(name, path_);
    const bool created = ::mkdirat(handle_, name.c_str(), static_cast<mode_t>(mode)) == 0;
    if (!created && errno != EEXIST) throw_errno("mkdir", path_ / name);
    const int fd = ::openat(handle_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno("open folder", path_ / name);
    Directory child(fd, path_ / name);
    // The umask may have removed bits of a folder made here; an existing folder is left as it is.
    if (created && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) throw_errno("chmod", child.path_);
    return child;
}

Directory::Kind Directory::kind(const std::string& name) const {
    check_component(name, path_);
    struct stat info {};
    if (::fstatat(handle_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Kind::none;
        throw_errno("lstat", path_ / name);
    }
    if (S_ISREG(info.st_mode)) return Kind::file;
    if (S_ISDIR(info.st_mode)) return Kind::directory;
    return Kind::other;
}

File Directory::open_read(const std::string& name) const {
    check_component(name, path_);
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is cleared before the file is read.
    const int fd = ::openat(handle_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw_errno("open", path_ / name);
    File file(fd, path_ / name);
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw_errno("fstat", file.path_);
    if (!S_ISREG(info.st_mode)) throw_errno("open", file.path_, EINVAL);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_errno("fcntl", file.path_);
    return file;
}

File Directory::create_exclusive(const std::string& name, unsigned mode) const {
    check_component(name, path_);
    const int fd = ::openat(handle_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            static_cast<mode_t>(mode));
    if (fd < 0) throw_errno("create", path_ / name);
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlinkat(handle_, name.c_str(), 0);
        throw_errno("fchmod", path_ / name, error);
    }
    return File(fd, path_ / name);
}

void Directory::rename(const std::string& from, const std::string& to) const {
    check_component(from, path_);
    check_component(to, path_);
    if (::renameat(handle_, from.c_str(), handle_, to.c_str()) != 0) throw_errno("rename", path_ / from);
}

void Directory::remove(const std::string& name) const {
    check_component(name, path_);
    if (::unlinkat(handle_, name.c_str(), 0) != 0 && errno != ENOENT) throw_errno("remove", path_ / name);
}

bool Directory::holds(const std::string& name, const Directory& child) const {
    check_component(name, path_);
    struct stat entry {};
    struct stat held {};
    if (::fstatat(handle_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (::fstat(child.handle_, &held) != 0) throw_errno("fstat", child.path_);
    return S_ISDIR(entry.st_mode) && entry.st_dev == held.st_dev && entry.st_ino == held.st_ino;
}

void Directory::sync() const {
    if (::fsync(handle_) != 0 && errno != EINVAL) throw_errno("fsync", path_);
}

}  // namespace merovane::platform
