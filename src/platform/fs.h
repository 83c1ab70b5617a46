// File-system primitives that differ between systems: link and junction detection, files opened with exact
// flags and permission bits, forcing data and folders to stable storage, atomic rename and free space.
// Every failure is reported as std::filesystem::filesystem_error carrying the system's error code and the
// path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace merovane::platform {

namespace fs = std::filesystem;

// True when the path itself (not its target) is a symbolic link or a Windows directory junction.
// A path that does not exist is not a link; every other error is thrown.
bool is_link(const fs::path& path);

// True when the path or any folder above it is a link (is_link), unless `allowed` accepts that entry.
bool has_link_in_path(const fs::path& path, bool (*allowed)(const fs::path&) = nullptr);

// True when anything stands at the path, a dangling link included.
bool exists_or_link(const fs::path& path);

// An open file handle, closed by the destructor. Reads and writes loop until the whole request is done.
class File {
  public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens an existing file for reading, sequential access hinted.
    static File open_read(const fs::path& path);
    // Like open_read, but only a regular file: a FIFO, a device or a folder fails at once
    // (errc::invalid_argument) without the open itself waiting for a writer.
    static File open_read_regular(const fs::path& path);
    // Creates a new file for writing; fails (errc::file_exists) when anything exists at the path.
    // `mode` holds the permission bits requested (honoured on POSIX; best effort elsewhere).
    static File create_exclusive(const fs::path& path, unsigned mode);

    // Reads up to `size` bytes; returns fewer only at the end of the file.
    std::size_t read(void* buffer, std::size_t size);
    // Reads up to `size` bytes at `offset` without moving the file position; fewer only at the end.
    std::size_t read_at(void* buffer, std::size_t size, std::uint64_t offset);
    void write(const void* data, std::size_t size);
    // Forces the file's data (and the metadata needed to read it back) to stable storage.
    void sync();
    std::uint64_t size() const;
    void close();
    bool is_open() const { return handle_ != INVALID; }

  private:
    friend class Directory;
#if defined(_WIN32)
    using Handle = void*;
    static inline Handle const INVALID = nullptr;
#else
    using Handle = int;
    static constexpr Handle INVALID = -1;
#endif
    File(Handle handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
    Handle handle_ = INVALID;
    fs::path path_;
};

// Forces a folder's entries (a rename or a new file in it) to stable storage. A no-op on Windows, where
// folders cannot be opened for flushing.
void sync_directory(const fs::path& directory);

// Renames `from` to `to` in one step, replacing an existing file at `to`.
void atomic_rename(const fs::path& from, const fs::path& to);

// Renames a folder or file only when nothing exists at `to`; throws errc::file_exists otherwise.
void rename_no_replace(const fs::path& from, const fs::path& to);

// Creates one folder with the given permission bits; returns false when a folder already stands there.
bool create_directory(const fs::path& path, unsigned mode);

// Bytes available to an unprivileged user on the file system holding `path`.
std::uint64_t free_space(const fs::path& path);

// True when two existing paths lie on the same file system (volume), so a rename between them can succeed.
bool same_file_system(const fs::path& a, const fs::path& b);

// True when the path itself (not a link's target) belongs to the user this process runs as. On Windows, where
// ownership is expressed by access lists rather than one owner id, this is always true.
bool owned_by_current_user(const fs::path& path);

}  // namespace merovane::platform
