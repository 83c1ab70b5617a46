/*
 * Runs the child program through run_process and compares what it reports with what was sent:
 * arguments, environment, output on both streams and exit code. Other tests end a run early by
 * time limit, stop callback or exception, or give a program that cannot start. Tests that read the
 * child's output first assert that the outcome is `exited`, because output from a run that ended
 * otherwise proves nothing.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "child.h"
#include "platform/unicode.h"
#include "support/temp_dir.h"

namespace merovane::platform {
namespace {

using merovane::testing::run_child;

// Undoes the child's "args" output, where a NUL ends each argument instead of separating them.
// That keeps empty arguments: "a", NUL, NUL, "b", NUL gives "a", "" and "b". Text after the last
// NUL is dropped.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        words.push_back(text.substr(start, end - start));
    }
    return words;
}

// 山田 太郎 and 録画 フォルダ: a Japanese user name and folder with spaces, as on a user's PC.
const std::string USER = "\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E";
const std::string FOLDER = "\xE9\x8C\xB2\xE7\x94\xBB \xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80";

TEST(Process, JapaneseArgumentsReachTheChildExactly) {
    // The entries cover what a Windows command line makes hard: an empty argument, embedded
    // quotes, tabs and spaces, and backslashes before a quote. In a quoted argument a trailing
    // backslash must be doubled, or it would escape the closing quote.
    const std::vector<std::string> arguments = {
        "C:\\Users\\" + USER + "\\AppData\\Local\\" + FOLDER + "\\clip.mp4",
        "/sdcard/" + FOLDER + "/clip 1.mp4",
        "",
        "a\"quoted\"word",
        "trailing backslash\\",
        "C:\\folder with spaces\\\\",
        "back\\\\\"slash",
        "tab\there",
        "\xF0\xA0\xAE\xB7",  // outside the BMP
    };
    // The lambda is called at once and puts the mode "args" before the words under test; the child
    // leaves the mode out of its reply.
    auto result = run_child([&] {
        std::vector<std::string> all{"args"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }());
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::exited) << result.standard_error;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(split_nul(result.standard_output), arguments);
    // The child's own GetCommandLineW, back as UTF-8, holds the characters themselves.
    EXPECT_NE(result.standard_error.find("C:\\Users\\" + USER + "\\AppData"), std::string::npos)
        << result.standard_error;
}

TEST(Process, ProgramInAJapaneseFolderStarts) {
    merovane::testing::TempDir dir;
    const auto folder = dir.path() / utf8_to_path(USER + "\\" + FOLDER);
    std::filesystem::create_directories(folder);
    const auto program = folder / "child.exe";
    // Copying the child into the folder makes the program's own path Japanese, not just its
    // arguments.
    std::filesystem::copy_file(merovane::testing::child_program(), program);
    ProcessRequest request;
    request.arguments = {path_to_utf8(program), "args", FOLDER};
    auto result = run_process(request);
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::exited);
    EXPECT_EQ(split_nul(result.standard_output), std::vector<std::string>{FOLDER});
}

TEST(Process, CapturesMegabytesOnBothStreamsAndTheExitCode) {
    // The child writes all of standard output before standard error. A parent that read one stream
    // to its end before the other could hang, with the child blocked on a full pipe.
    auto result = run_child({"output", "5000000", "3000000", "3"});
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::exited);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.standard_output, std::string(5000000, 'o'));
    EXPECT_EQ(result.standard_error, std::string(3000000, 'e'));
}

TEST(Process, EnvironmentIsPassedAsGivenInUtf16) {
    ProcessRequest request;
    request.arguments = {path_to_utf8(merovane::testing::child_program()), "env", "MEROVANE_FOLDER"};
    // Starts from this process's own variables and adds one, so the child still has the usual
    // system settings.
    request.environment = current_environment();
    (*request.environment)["MEROVANE_FOLDER"] = "C:\\Users\\" + USER;
    auto result = run_process(request);
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::exited);
    // The child puts "=" before a value it found, so a variable set to nothing differs from
    // "unset".
    EXPECT_EQ(result.standard_output, "=C:\\Users\\" + USER);
}

TEST(Process, TimeLimitEndsTheChild) {
    const auto start = std::chrono::steady_clock::now();
    auto result = run_child({"sleep", "60000"}, std::chrono::milliseconds(500));
    EXPECT_EQ(result.outcome, ProcessResult::Outcome::timed_out);
    // The child would sleep 60 s, so ending within 20 s shows it was not waited out, with ample
    // room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Process, StopTestEndsTheChildAndExceptionsPassOn) {
    ProcessRequest request;
    request.arguments = {path_to_utf8(merovane::testing::child_program()), "sleep", "60000"};
    std::atomic<int> polls{0};
    request.poll_interval = std::chrono::milliseconds(50);
    // False for polls 1 to 3 and true on the fourth, so the child is running when the stop comes.
    request.should_stop = [&] { return ++polls > 3; };
    EXPECT_EQ(run_process(request).outcome, ProcessResult::Outcome::stopped);

    // An exception from the callback must reach the caller of run_process instead of becoming an
    // outcome.
    request.should_stop = [&]() -> bool { throw std::runtime_error("cancelled"); };
    EXPECT_THROW(run_process(request), std::runtime_error);
}

TEST(Process, MissingProgramIsAStartFailure) {
    ProcessRequest request;
    request.arguments = {"C:\\no such folder\\" + FOLDER + ".exe"};
    EXPECT_EQ(run_process(request).outcome, ProcessResult::Outcome::start_failed);
    // The byte 0xFF never occurs in UTF-8, so this name cannot be converted. That too must come
    // back as start_failed, not as an exception.
    request.arguments = {"C:\\x\\bad\xFF.exe"};
    EXPECT_EQ(run_process(request).outcome, ProcessResult::Outcome::start_failed);
}

TEST(Process, ChildGetsNoConsoleWindow) {
    auto result = run_child({"console"});
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::exited);
    EXPECT_EQ(result.standard_output, "no window");
}

}  // namespace
}  // namespace merovane::platform
