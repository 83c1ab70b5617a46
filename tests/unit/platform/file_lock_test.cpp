/*
 * Checks that a file lock admits one holder at a time, within one process and between two. A
 * refused attempt returns an empty optional at once instead of waiting. The lock moves with its
 * handle, and either the handle's end or an explicit release frees the path for the next attempt.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace merovane::platform {
namespace {

TEST(FileLock, ExclusiveNotReentrantAndReleasedWithTheHandle) {
    merovane::testing::TempDir dir;
    const auto path = dir / "import.lock";
    {
        auto first = FileLock::try_acquire(path);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(FileLock::try_acquire(path).has_value());  // same process, same thread
        FileLock moved = std::move(*first);
        EXPECT_TRUE(moved.held());
        EXPECT_FALSE(FileLock::try_acquire(path).has_value());
    }
    auto again = FileLock::try_acquire(path);
    ASSERT_TRUE(again.has_value());
    again->release();
    EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

TEST(FileLock, AnotherProcessIsRefusedWhileHeld) {
    merovane::testing::TempDir dir;
    const auto path = dir / "import.lock";
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held.has_value());
    pid_t child = ::fork();
    if (child == 0) {
        // The child reports through its exit code and leaves by _exit, so none of the test
        // program's own exit work runs twice.
        bool got = FileLock::try_acquire(path).has_value();
        ::_exit(got ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace merovane::platform
