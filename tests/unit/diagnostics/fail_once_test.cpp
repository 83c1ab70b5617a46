// The fault-injecting bridge: it fails exactly once, at the first matching moment, without running that
// operation, and forwards everything else (the cancel event and the device selection included) unchanged.
#include <gtest/gtest.h>

#include "diagnostics/fail_once.h"
#include "support/failure.h"
#include "support/scripted_bridge.h"

namespace merovane::diagnostics {
namespace {

using testing::failure_of;
using testing::ScriptedBridge;

struct Step {
    const char* kind;  // "shell" or "pull"
    std::string text;  // the command, or the device path
};

struct Case {
    const char* what;
    bool on_pull;
    // Counted from 1 and used by the removal cases; the pull cases leave it 0.
    int nth;
    std::vector<Step> steps;
    int failing_step;  // index of the step that must fail, -1 for none
};

// In the removal case the counted commands are steps 0, 2 and 4: step 1 has an rm without "then rm
// ", and step 3 has those words in a pulled path. Step 4 is therefore the third and fails, while
// step 5, a fourth removal, runs because the one failure is spent.
TEST(FailOnce, FailsExactlyOnceAtTheFirstMatchingMoment) {
    const Case cases[] = {
        {"first pull with the ending",
         true,
         0,
         {{"pull", "/r/Camera0/video.mp4"},
          {"pull", "/r/Camera1/video.mp4"},
          {"pull", "/r/Camera1/video.mp4"}},
         1},
        {"a path that only contains the ending is no match",
         true,
         0,
         {{"pull", "/r/Camera1/video.mp4.partial"}, {"shell", "cat /r/Camera1/video.mp4"}},
         -1},
        {"third removal among other commands",
         false,
         3,
         {{"shell", "if a; then rm x && printf removed; fi"},
          {"shell", "rm y && printf removed"},
          {"shell", "if b; then rm y; fi"},
          {"pull", "/r/then rm "},
          {"shell", "if c; then rm z; fi"},
          {"shell", "if d; then rm w; fi"}},
         4},
        {"a removal command never reached", false, 3, {{"shell", "if a; then rm x; fi"}}, -1},
    };
    for (const auto& c : cases) {
        ScriptedBridge inner;
        auto bridge =
            c.on_pull ? FailOnce::on_pull(inner, "Camera1/video.mp4") : FailOnce::on_removal(inner, c.nth);
        std::vector<std::string> expected_sent;
        for (int i = 0; i < static_cast<int>(c.steps.size()); ++i) {
            const auto& step = c.steps[i];
            // An answer is queued before each step. A step that fails by injection never reaches
            // the inner bridge and leaves its answer unused, so it is taken back below to keep the
            // later steps paired with their own.
            inner.outputs.push_back("ok");
            const std::string message = failure_of([&] {
                // The kind is a C string, so it is turned into a std::string first; comparing it
                // directly with the literal would compare addresses.
                if (std::string(step.kind) == "pull") {
                    bridge.pull(step.text, "/tmp/x");
                } else {
                    bridge.shell(step.text);
                }
            });
            if (i == c.failing_step) {
                EXPECT_EQ(message, c.on_pull ? INJECTED_PULL_MESSAGE : INJECTED_REMOVAL_MESSAGE) << c.what;
                inner.outputs.pop_back();
            } else {
                EXPECT_EQ(message, "") << c.what << " step " << i;
                // The scripted bridge records a pull as the bare word "pull" and a shell call as
                // its command text, so the expected list is built the same way.
                expected_sent.push_back(std::string(step.kind) == "pull" ? "pull" : step.text);
            }
        }
        EXPECT_EQ(inner.sent, expected_sent) << c.what << ": the failing operation must not run";
        EXPECT_EQ(bridge.failed(), c.failing_step >= 0) << c.what;
    }
}

TEST(FailOnce, WatchesTheGenericClientCallToo) {
    ScriptedBridge inner;
    auto bridge = FailOnce::on_removal(inner, 1);
    EXPECT_EQ(failure_of([&] { bridge.run({"shell", "if a; then rm x; fi"}); }), INJECTED_REMOVAL_MESSAGE);
    // The same command is sent again after the injected failure and must now reach the inner
    // bridge and return its answer.
    inner.outputs.push_back("removed");
    EXPECT_EQ(bridge.run({"shell", "if a; then rm x; fi"}), "removed");

    auto pulls = FailOnce::on_pull(inner, "Camera1/video.mp4");
    EXPECT_EQ(failure_of([&] {
                  pulls.run({"pull", "/r/Camera1/video.mp4", "/tmp/x"});
              }),
              INJECTED_PULL_MESSAGE);
    // One call pulling several files of a folder: the watched file among them fails the call, the local
    // folder named last never does.
    auto together = FailOnce::on_pull(inner, "Camera1/video.mp4");
    // One answer is enough for the two calls below: the first passes through and uses it, and the
    // second fails before it reaches the inner bridge.
    inner.outputs.push_back("");
    together.run({"pull", "/r/Camera1/a.csv", "/tmp/Camera1/video.mp4"});
    EXPECT_EQ(
        failure_of([&] {
            together.run({"pull", "/r/Camera1/a.csv", "/r/Camera1/video.mp4", "/r/Camera1/b.json", "/tmp/x"});
        }),
        INJECTED_PULL_MESSAGE);
}

TEST(FailOnce, ForwardsTheCancelEventAndSelection) {
    ScriptedBridge inner;
    CancelEvent event;
    auto bridge = FailOnce::on_pull(inner, "x");
    // The event must arrive at the inner bridge and also be readable through the wrapper, or a
    // cancellation would be lost on one of the two sides.
    bridge.set_cancel_event(&event);
    EXPECT_EQ(inner.cancel, &event);
    EXPECT_EQ(bridge.cancel_event(), &event);
    EXPECT_EQ(bridge.selector(), inner.selection);
    inner.outputs.push_back("");
    // The watched ending is "x" and the wrapper watches pulls, so a push goes through untouched.
    bridge.push("/tmp/a", "/customer/sd/a");
    EXPECT_EQ(inner.sent, std::vector<std::string>{"push"});
}

}  // namespace
}  // namespace merovane::diagnostics
