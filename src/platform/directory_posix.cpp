// POSIX side of directory.h: every step is an *at() call on the held descriptor with O_NOFOLLOW.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

// The same folder or file: the same device and inode.
bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// renameat that never replaces an existing entry at the target.
int rename_no_replace_at(int from_folder, const char* from, int to_folder, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, from_folder, from, to_folder, to, 1u /* RENAME_NOREPLACE */) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
    // Where the kernel cannot refuse an existing target itself: test first. Writers of this program into the
    // target folder are serialised by their callers.
    struct stat info {};
    if (::fstatat(to_folder, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(from_folder, from, to_folder, to);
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
    Directory child = open_existing(name);
    // The umask may have removed bits of a folder made here; an existing folder is left as it is.
    if (created && ::fchmod(child.handle_, static_cast<mode_t>(mode)) != 0) throw_errno("chmod", child.path_);
    return child;
}

Directory Directory::open_existing(const std::string& name) const {
    check_component(name, path_);
    const int fd = ::openat(handle_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno("open folder", path_ / name);
    return Directory(fd, path_ / name);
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

std::vector<std::pair<std::string, Directory::Kind>> Directory::entries() const {
    // A descriptor of its own, so the listing's position is never shared with the held one.
    const int fd = ::openat(handle_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno("open folder", path_);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
    if (!listing) {
        const int error = errno;
        ::close(fd);
        throw_errno("list", path_, error);
    }
    std::vector<std::pair<std::string, Kind>> result;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) throw_errno("list", path_);
            return result;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The entry itself is judged, never what a link there points to.
        const Kind what = kind(name);
        if (what != Kind::none) result.emplace_back(name, what);
    }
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

void Directory::remove_folder(const std::string& name) const {
    check_component(name, path_);
    if (::unlinkat(handle_, name.c_str(), AT_REMOVEDIR) != 0) throw_errno("remove folder", path_ / name);
}

bool Directory::holds(const std::string& name, const Directory& child) const {
    check_component(name, path_);
    struct stat entry {};
    struct stat held {};
    if (::fstatat(handle_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (::fstat(child.handle_, &held) != 0) throw_errno("fstat", child.path_);
    return S_ISDIR(entry.st_mode) && same_entry(entry, held);
}

bool Directory::is_at(const fs::path& path) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat there {};
    struct stat held {};
    const bool same = ::fstat(fd, &there) == 0 && ::fstat(handle_, &held) == 0 && same_entry(there, held);
    ::close(fd);
    return same;
}

Directory Directory::move_child(const std::string& from, Directory child, const Directory& target,
                                const std::string& to) const {
    check_component(from, path_);
    check_component(to, target.path_);
    if (!holds(from, child)) throw_errno("move", path_ / from, ENOENT);
    if (rename_no_replace_at(handle_, from.c_str(), target.handle_, to.c_str()) != 0)
        throw_errno("move", path_ / from);
    if (!target.holds(to, child)) {
        // Something else took the folder's place between the check and the move: it goes back where it was.
        rename_no_replace_at(target.handle_, to.c_str(), handle_, from.c_str());
        throw_errno("move", path_ / from, ENOENT);
    }
    child.path_ = target.path_ / to;
    return child;
}

void Directory::sync() const {
    if (::fsync(handle_) != 0 && errno != EINVAL) throw_errno("fsync", path_);
}

}  // namespace merovane::platform
