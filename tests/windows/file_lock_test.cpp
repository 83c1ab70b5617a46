/*
 * Checks that a lock file has one holder at a time, first with repeated attempts inside one
 * process, then against a child process trying the same path. A lock already held shows as an
 * empty optional, while a path whose folder is missing throws.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include "child.h"
#include "platform/unicode.h"
#include "support/temp_dir.h"

namespace merovane::platform {
namespace {

TEST(FileLock, ExclusiveNotReentrantAndReleasedWithTheHandle) {
    merovane::testing::TempDir dir;
    const auto path = dir.path() / utf8_to_path("\xE5\xB1\xB1\xE7\x94\xB0.lock");
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(FileLock::try_acquire(path).has_value());
    // Moving must carry the lock along: the path stays refused until the new owner releases it.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::try_acquire(path).has_value());
    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_TRUE(FileLock::try_acquire(path).has_value());
    EXPECT_THROW(FileLock::try_acquire(dir / "missing" / "x.lock"), std::filesystem::filesystem_error);
}

TEST(FileLock, AnotherProcessIsRefusedWhileHeldAndGetsItAfter) {
    merovane::testing::TempDir dir;
    const auto path = dir / "import.lock";
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held.has_value());
    // The child's "lock" mode exits with 1 when it got the lock and 0 when it was refused, the
    // reverse of the usual success code.
    auto refused = merovane::testing::run_child({"lock", path_to_utf8(path)});
    EXPECT_EQ(refused.exit_code, 0) << "the other process took a held lock";
    held->release();
    auto granted = merovane::testing::run_child({"lock", path_to_utf8(path)});
    EXPECT_EQ(granted.exit_code, 1) << "the released lock stayed taken";
}

}  // namespace
}  // namespace merovane::platform
