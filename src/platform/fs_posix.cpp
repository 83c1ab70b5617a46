/*
 * Implements the file-system primitives with POSIX calls and turns failures into filesystem_error
 * with the errno value and the path. A File owns one descriptor, with INVALID marking an empty or
 * moved-from object; its factories open the descriptor and its methods loop over partial transfers
 * and interrupted calls. The free functions work on paths and keep no state. Whether a function
 * uses lstat or stat decides if it judges a link itself or the link's target.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>

namespace merovane::platform {

namespace {

// The default argument reads errno at the call site. A caller that runs other calls after the
// failure must save errno first and pass it in, or the wrong error is reported.
[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error = errno) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void throw_errno(const char* what, const fs::path& a, const fs::path& b, int error = errno) {
    throw fs::filesystem_error(what, a, b, std::error_code(error, std::generic_category()));
}

}  // namespace

bool is_link(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // ENOTDIR means a component above the last is not a folder, so nothing can stand at this
        // path.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw_errno("lstat", path);
    }
    return S_ISLNK(info.st_mode);
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = INVALID;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before it is overwritten, otherwise it would leak.
        // Errors from this close are dropped, as in the destructor; only close() reports them.
        if (handle_ != INVALID) ::close(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = INVALID;
    }
    return *this;
}

File::~File() {
    if (handle_ != INVALID) ::close(handle_);
}

File File::open_read(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("open", path);
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return File(fd, path);
}

File File::open_read_regular(const fs::path& path) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; it means nothing for a regular file,
    // and is cleared again before the file is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw_errno("open", path);
    // Owned from here on, so each throw below closes the descriptor.
    File file(fd, path);
    struct stat info {};
    // The type is checked on the open descriptor, not the path, so it describes the very file that
    // will be read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) throw_errno("fstat", path);
    if (!S_ISREG(info.st_mode)) throw_errno("open", path, EINVAL);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_errno("fcntl", path);
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return file;
}

File File::create_exclusive(const fs::path& path, unsigned mode) {
    // O_EXCL makes an existing entry, even a dangling link, fail with EEXIST. With mode 0660 and
    // umask 0027 the file starts as 0640, and fchmod brings it back to 0660.
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) throw_errno("create", path);
    // The umask may have removed bits; permissions of private files are set explicitly.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        // Kept before close and unlink can change errno. The new file is removed so that a failed
        // call leaves nothing that would block a retry.
        int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw_errno("fchmod", path, error);
    }
    return File(fd, path);
}

std::size_t File::read(void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    // One read may return less than asked: for 10 bytes it may give 6, and the next pass asks for
    // 4 at out + 6. Zero means end of file and ends the loop with a short count.
    while (done < size) {
        ssize_t n = ::read(handle_, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read", path_);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t File::read_at(void* buffer, std::size_t size, std::uint64_t offset) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // The offset advances with done because pread leaves the file position alone: after 6
        // bytes at offset 100, the next pass reads at 106.
        ssize_t n = ::pread(handle_, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read", path_);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void File::write(const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    // If a later pass throws, the bytes written by earlier passes stay in the file.
    while (done < size) {
        ssize_t n = ::write(handle_, in + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write", path_);
        }
        done += static_cast<std::size_t>(n);
    }
}

void File::sync() {
#if defined(__APPLE__)
    // fsync on macOS leaves data in the drive's cache; F_FULLFSYNC reaches the medium.
    if (::fcntl(handle_, F_FULLFSYNC) == 0) return;
#endif
    // Also reached on macOS when the file system refuses F_FULLFSYNC.
    if (::fsync(handle_) != 0) throw_errno("fsync", path_);
}

std::uint64_t File::size() const {
    struct stat info {};
    if (::fstat(handle_, &info) != 0) throw_errno("fstat", path_);
    return static_cast<std::uint64_t>(info.st_size);
}

void File::close() {
    if (handle_ == INVALID) return;
    int fd = handle_;
    // Cleared before the close so that a throw cannot make the destructor close the same number
    // again, which another open may have received by then.
    handle_ = INVALID;
    if (::close(fd) != 0 && errno != EINTR) throw_errno("close", path_);
}

void sync_directory(const fs::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno("open", directory);
    int result = ::fsync(fd);
    int error = errno;
    ::close(fd);
    // EINVAL is how a file system says it cannot sync a folder, so it is not treated as a failure.
    if (result != 0 && error != EINVAL) throw_errno("fsync", directory, error);
}

void atomic_rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("rename", from, to);
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__) && defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */) ==
        0) {
        return;
    }
    // ENOSYS means the kernel lacks the call and EINVAL that the flag may be unsupported by the
    // file system; both go on to the fallback. Other errors, EEXIST for a taken target among them,
    // are final.
    if (errno != ENOSYS && errno != EINVAL) throw_errno("rename", from, to);
#endif
    // Fallback where the kernel cannot refuse an existing target itself: test first. Callers hold the
    // folder's import lock, so no other writer of this program races the test.
    struct stat info {};
    // lstat also finds a dangling link, which rename would silently replace.
    if (::lstat(to.c_str(), &info) == 0) throw_errno("rename", from, to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("rename", from, to);
}

bool create_directory(const fs::path& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
        // mkdir applies the umask, so the requested bits are set again.
        if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw_errno("chmod", path);
        return true;
    }
    int error = errno;
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder already there, and its
    // permissions are left as they are. Anything else at the path is reported with the saved mkdir
    // error.
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return false;
    throw_errno("mkdir", path, error);
}

std::uint64_t free_space(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) throw_errno("statvfs", path);
    // Both factors are widened before multiplying, so the product is not cut to a narrower type.
    // For example, 1000 free blocks of 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    // Links are followed, so the comparison is between the file systems of the targets.
    if (::stat(a.c_str(), &first) != 0) throw_errno("stat", a);
    if (::stat(b.c_str(), &second) != 0) throw_errno("stat", b);
    return first.st_dev == second.st_dev;
}

bool owned_by_current_user(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw_errno("lstat", path);
    // Compared with the effective user id, the one the system assigns to files this process
    // creates.
    return info.st_uid == ::geteuid();
}

}  // namespace merovane::platform
