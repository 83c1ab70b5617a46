// Non-blocking exclusive locks on a lock file. A lock is held by its handle: it is released when the handle
// is destroyed or released, and also by the system when the process dies, so a crash never leaves a folder
// locked. Locks are not re-entrant: a second attempt on the same file fails even from the same process and
// thread.
#pragma once

#include <filesystem>
#include <optional>

namespace merovane::platform {

class FileLock {
  public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Opens (creating it, owner-only) the lock file and tries once to lock it. Returns nothing when another
    // holder has it; throws std::filesystem::filesystem_error on any other failure.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

    void release();
    bool held() const;

  private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int handle_ = -1;
#endif
};

}  // namespace merovane::platform
