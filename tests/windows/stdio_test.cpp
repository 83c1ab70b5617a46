#include "platform/stdio.h"

#include <gtest/gtest.h>

#include "child.h"
#include "platform/unicode.h"
#include "support/temp_dir.h"

namespace merovane::platform {
namespace {

TEST(Stdio, RedirectSendsBothStreamsToANewFileAndNeverOverwrites) {
    merovane::testing::TempDir dir;
    const auto log = dir.path() / utf8_to_path("\xE3\x83\xAD\xE3\x82\xB0.txt");  // ログ.txt
    auto result = merovane::testing::run_child({"redirect", path_to_utf8(log)});
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(merovane::testing::read_file(log), "out err");

    result = merovane::testing::run_child({"redirect", path_to_utf8(log)});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(merovane::testing::read_file(log), "out err");
}

TEST(Interrupt, CtrlCRunsTheHandler) {
    auto result = merovane::testing::run_child({"interrupt"});
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::exited);
    if (result.standard_output.rfind("no event", 0) == 0) {
        // The child runs without a console (the process runner's CREATE_NO_WINDOW), so there is no console
        // to raise Ctrl+C on; Wine reports the same for a windowless child.
        GTEST_SKIP() << "Ctrl+C cannot be raised without a console: " << result.standard_output;
    }
    EXPECT_EQ(result.standard_output, "handled");
}

}  // namespace
}  // namespace merovane::platform
