/*
 * Turns each failed check into an ImportFailure; the link tests come before try_acquire touches
 * the lock file, and the error_code overload makes a file-system error read as "not a directory".
 */
#include "core/import_lock.h"

#include <system_error>

#include "core/errors.h"
#include "platform/fs.h"

namespace merovane {

ImportLock::ImportLock(const std::filesystem::path& folder) {
    std::error_code error;
    const auto lock_file = folder / "import.lock";
    if (platform::is_link(folder) || !std::filesystem::is_directory(folder, error) ||
        platform::is_link(lock_file)) {
        throw ImportFailure(LOCK_PLACE_MESSAGE);
    }
    auto lock = platform::FileLock::try_acquire(lock_file);
    if (!lock) throw ImportFailure(LOCK_BUSY_MESSAGE);
    lock_ = std::move(*lock);
}

}  // namespace merovane
