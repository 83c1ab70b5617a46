// Runs the built program as a child process, as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using merovane::testing::read_file;
using merovane::testing::TempDir;
using merovane::testing::write_file;

// Runs the program with `args`; stdout and stderr go to `output` (or are closed when it is empty).
int run_program(const std::vector<std::string>& args, const fs::path& output) {
    pid_t child = ::fork();
    if (child == 0) {
        if (output.empty()) {
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        } else {
            // Both streams share one file offset, so neither overwrites the other's output.
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        // The pointers borrow from args, which outlives them, and execv needs the closing null.
        std::vector<char*> argv{const_cast<char*>(MEROVANE_IMPORT_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A program that could not be started gives 127 and one killed by a signal gives -1, so
    // neither passes for the expected 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Launcher, DiagnosticOutputOnExistingFileExitsTwoAndLeavesItUntouched) {
    TempDir dir;
    write_file(dir / "diag.txt", "keep me");
    EXPECT_EQ(run_program({"--diagnostic-output", (dir / "diag.txt").string(), "--cli"}, dir / "console"), 2);
    EXPECT_EQ(read_file(dir / "diag.txt"), "keep me");
    EXPECT_EQ(read_file(dir / "console"), "");  // nothing else ran
}

TEST(Launcher, DiagnosticOutputWithoutPathOrUnusablePathExitsTwo) {
    TempDir dir;
    EXPECT_EQ(run_program({"--diagnostic-output"}, dir / "console"), 2);
    // The parent folders no/such do not exist, so the file cannot be created there.
    EXPECT_EQ(
        run_program({"--diagnostic-output", (dir / "no" / "such" / "diag.txt").string()}, dir / "console"),
        2);
    // The second run truncated console, so this reads that run's output alone.
    EXPECT_EQ(read_file(dir / "console"), "");
}

TEST(Launcher, NewDiagnosticFileReceivesEveryLaterLineAndIsOwnerOnly) {
    TempDir dir;
    const fs::path diag = dir / "diag.txt";
    int status = run_program({"--diagnostic-output", diag.string(), "--check-runtime"}, dir / "console");
    EXPECT_NE(status, 0);
    // Both streams point at console, so an empty one shows that the lines read next went to the
    // diagnostic file instead.
    EXPECT_EQ(read_file(dir / "console"), "");
    EXPECT_FALSE(read_file(diag).empty());
    struct stat info {};
    ASSERT_EQ(::stat(diag.c_str(), &info), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
