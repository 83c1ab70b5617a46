/*
 * Runs small shell scripts through run_process and checks the result it reports. The outcome says
 * how the run ended: by the child's own exit, the deadline, the stop test or a failed start.
 * Output is collected from both streams while the child runs, and the child is waited for even
 * after its pipes close.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace merovane::platform {
namespace {

ProcessResult sh(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                 std::function<bool()> stop = {}) {
    ProcessRequest request;
    request.arguments = {"/bin/sh", "-c", script};
    request.timeout = timeout;
    request.should_stop = std::move(stop);
    return run_process(request);
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    auto result = sh("printf out; printf err >&2; exit 3");
    EXPECT_EQ(result.outcome, ProcessResult::Outcome::exited);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.standard_output, "out");
    EXPECT_EQ(result.standard_error, "err");
}

TEST(Process, DrainsMegabytesOnBothStreamsWithoutBlocking) {
    // Both amounts far exceed what a pipe holds, so reading one stream to its end before the other
    // would leave the child blocked.
    auto result = sh("head -c 5000000 /dev/zero; head -c 3000000 /dev/zero >&2");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output.size(), 5000000u);
    EXPECT_EQ(result.standard_error.size(), 3000000u);
}

TEST(Process, StandardInputIsTheNullDevice) {
    // cat meets the end of its input at once; with an inherited terminal it would wait.
    auto result = sh("cat; echo done");
    EXPECT_EQ(result.standard_output, "done\n");
}

TEST(Process, EnvironmentIsExactlyTheOneGiven) {
    ProcessRequest request;
    // HOME prints as empty because the given environment replaces the parent's and is not added to
    // it.
    request.arguments = {"/bin/sh", "-c", "echo \"$ONLY:$HOME\""};
    request.environment = Environment{{"ONLY", "yes"}};
    EXPECT_EQ(run_process(request).standard_output, "yes:\n");
}

TEST(Process, DeadlineStopsTheChild) {
    auto result = sh("sleep 30", std::chrono::milliseconds(300));
    EXPECT_EQ(result.outcome, ProcessResult::Outcome::timed_out);
}

TEST(Process, StopTestEndsARunEvenWhenTheChildIgnoresTerminate) {
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    // The child ignores SIGTERM, so only the kill after the grace period ends it.
    auto result = sh("trap '' TERM; echo ready; while :; do sleep 1; done", std::chrono::seconds(60),
                     [&] { return stop.load(); });
    // The thread writes to the local `stop`, so it must be joined before the test returns.
    setter.join();
    EXPECT_EQ(result.outcome, ProcessResult::Outcome::stopped);
}

TEST(Process, ChildThatClosedItsPipesIsStillWaitedForAndTimed) {
    // Both pipes at their end of file while the child runs on: its exit code is still the one reported, and
    // the deadline still ends a child that never exits.
    auto ended = sh("exec >&- 2>&-; sleep 0.5; exit 4");
    EXPECT_EQ(ended.outcome, ProcessResult::Outcome::exited);
    EXPECT_EQ(ended.exit_code, 4);
    auto stuck = sh("exec >&- 2>&-; sleep 30", std::chrono::milliseconds(300));
    EXPECT_EQ(stuck.outcome, ProcessResult::Outcome::timed_out);
}

TEST(Process, MissingProgramIsAStartFailure) {
    ProcessRequest request;
    request.arguments = {"/nonexistent/program"};
    // A program that cannot be started is reported as an outcome, not thrown.
    EXPECT_EQ(run_process(request).outcome, ProcessResult::Outcome::start_failed);
}

}  // namespace
}  // namespace merovane::platform
