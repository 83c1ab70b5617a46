// A folder held open, for writing into folders that another process could change while a write is under way.
// Entries are named relative to the held folder, one path component at a time, and links are never followed:
// a folder replaced by a link between two steps cannot redirect a write, and holds() tells afterwards whether
// the name still leads to the folder written into. On POSIX the folder is an O_DIRECTORY descriptor (openat,
// renameat, unlinkat); on Windows it is held open without delete sharing, so it can be neither renamed nor
// replaced while held, and a junction or link is refused when it is opened. Failures are
// std::filesystem::filesystem_error with the system's code and the path.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace merovane::platform {

class Directory {
  public:
    enum class Kind { none, file, directory, other };  // other: a link, a device, a FIFO...

    Directory() = default;
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    // Opens an existing folder; a link (or junction) at the path itself, or anything but a folder, fails.
    static Directory open(const fs::path& path);

    // The child folder `name` (one path component), created with the permission bits `mode` when missing;
    // a link or anything but a folder there fails.
    Directory open_child(const std::string& name, unsigned mode) const;
    // The existing child folder `name`; nothing there, a link or anything but a folder fails.
    Directory open_existing(const std::string& name) const;

    // What stands at `name`, the entry itself (a link is Kind::other, whatever it points to).
    Kind kind(const std::string& name) const;
    // The names in the folder (not "." or "..") and what stands at each, in no particular order; an entry
    // removed while the folder is read may be missing. Names are UTF-8 on Windows, the system's bytes
    // elsewhere.
    std::vector<std::pair<std::string, Kind>> entries() const;
    // Opens the regular file `name` for reading; a link, a FIFO or a device there fails without waiting.
    File open_read(const std::string& name) const;
    // Creates the file `name` exclusively (fails when anything, a link included, stands there).
    File create_exclusive(const std::string& name, unsigned mode) const;
    // Renames `from` to `to` inside this folder in one step, replacing a file at `to`.
    void rename(const std::string& from, const std::string& to) const;
    // Removes the entry `name` (a link itself, never its target); nothing there is no error.
    void remove(const std::string& name) const;
    // Removes the empty folder `name`; a link there, or a folder that is not empty, fails.
    void remove_folder(const std::string& name) const;
    // True when `name` in this folder is, at this moment, the very folder `child` holds (not a link to it).
    bool holds(const std::string& name, const Directory& child) const;
    // True when `path` itself (not a link there) is, at this moment, the very folder held.
    bool is_at(const fs::path& path) const;
    // Moves the held folder `child`, which stands at `from` in this folder, to the new name `to` in `target`
    // in one step, never replacing anything at `to`, and gives it back held at its new place. Fails, with the
    // folder left at `from`, when `from` is no longer that folder or the move did not take exactly it there.
    Directory move_child(const std::string& from, Directory child, const Directory& target,
                         const std::string& to) const;
    // Forces the folder's entries to stable storage (a no-op on Windows).
    void sync() const;

    const fs::path& path() const { return path_; }

  private:
#if defined(_WIN32)
    using Handle = void*;
    static inline Handle const INVALID = nullptr;
#else
    using Handle = int;
    static constexpr Handle INVALID = -1;
#endif
    Directory(Handle handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
    Handle handle_ = INVALID;
    fs::path path_;
};

}  // namespace merovane::platform
