// The per-folder import lock: a non-blocking, non-re-entrant exclusive lock on "import.lock" inside a folder.
// It keeps two importers, uploaders or program instances on one PC apart; the system drops it with the
// handle, so a crashed process never leaves it behind. A second acquisition fails at once, even in the same
// thread.
#pragma once

#include <filesystem>

#include "platform/file_lock.h"

namespace merovane {

inline constexpr const char* LOCK_PLACE_MESSAGE =
    "このPCに録画を取り込めません。管理者に保存場所を確認してもらってください。";
inline constexpr const char* LOCK_BUSY_MESSAGE =
    "このPCでは、別のウィンドウで取り込みかアップロードを実行しています。終了してから、もう一度お試しください"
    "。";

// Held from construction until destruction (or release()). Raises ImportFailure with LOCK_PLACE_MESSAGE when
// the folder is missing or a link, or import.lock is a link; with LOCK_BUSY_MESSAGE when anyone else holds
// it.
class ImportLock {
  public:
    explicit ImportLock(const std::filesystem::path& folder);
    ImportLock(ImportLock&&) noexcept = default;
    ImportLock& operator=(ImportLock&&) noexcept = default;
    void release() { lock_.release(); }

  private:
    platform::FileLock lock_;
};

inline ImportLock import_lock(const std::filesystem::path& folder) {
    return ImportLock(folder);
}

}  // namespace merovane
