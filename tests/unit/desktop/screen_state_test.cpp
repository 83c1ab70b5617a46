#include "desktop/screen_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace merovane {
namespace {

// One row per combination that decides a phase: each rule alone, and every pair where precedence matters.
TEST(ScreenPhase, FirstMatchingRuleDecides) {
    struct Case {
        PhaseInputs in;
        Phase expected;
    };
    using J = std::optional<std::string>;
    const std::vector<Case> cases = {
        // Closing outranks everything, even the lack of a profile.
        {{.profile = false, .closing = true}, Phase::CLOSING},
        {{.profile = true,
          .job = J("import"),
          .connected = true,
          .uploading = true,
          .switching = true,
          .deleting = true,
          .closing = true},
         Phase::CLOSING},
        // No profile: only login and restore count; stale device and job flags are ignored.
        {{}, Phase::SIGNED_OUT},
        {{.job = J("login")}, Phase::AUTHENTICATING},
        {{.job = J("restore")}, Phase::AUTHENTICATING},
        {{.job = J("import"), .connected = true}, Phase::SIGNED_OUT},
        {{.job = J("upload"), .uploading = true}, Phase::SIGNED_OUT},
        {{.job = J("discard"), .switching = true, .deleting = true}, Phase::SIGNED_OUT},
        // A queued switch outranks a queued discard and the running work both wait for.
        {{.profile = true, .job = J("import"), .uploading = true, .switching = true, .deleting = true},
         Phase::SWITCHING},
        {{.profile = true, .switching = true}, Phase::SWITCHING},
        {{.profile = true, .job = J("import"), .connected = true, .deleting = true},
         Phase::WAITING_TO_DELETE},
        {{.profile = true, .job = J("discard"), .connected = true}, Phase::DELETING},
        {{.profile = true, .job = J("discard"), .uploading = true}, Phase::DELETING},
        // Uploads: beside an import (device or not) or alone.
        {{.profile = true, .job = J("upload"), .uploading = true}, Phase::APPROVING},
        {{.profile = true, .connected = true, .uploading = true}, Phase::APPROVING},
        {{.profile = true, .job = J("import"), .uploading = true}, Phase::COPYING_AND_APPROVING},
        {{.profile = true, .job = J("import"), .connected = true, .uploading = true},
         Phase::COPYING_AND_APPROVING},
        // Import and idle.
        {{.profile = true, .job = J("import")}, Phase::CONNECTING},
        {{.profile = true, .job = J("import"), .connected = true}, Phase::COPYING},
        {{.profile = true}, Phase::DISCONNECTED},
        {{.profile = true, .connected = true}, Phase::READY},
        {{.profile = true, .job = J("login"), .connected = true}, Phase::READY},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(phase_value(screen_phase(cases[i].in)), phase_value(cases[i].expected)) << "case " << i;
    }
}

// The phase part of the four rules for all twelve phases, with selections that satisfy every selection
// condition, then the selection conditions themselves.
TEST(ScreenState, PermissionsPerPhase) {
    struct Row {
        Phase phase;
        std::string_view value;
        bool switch_site, connect, approve, remove;
    };
    const Row rows[] = {
        {Phase::SIGNED_OUT, "signed_out", false, false, false, false},
        {Phase::AUTHENTICATING, "authenticating", false, false, false, false},
        {Phase::DISCONNECTED, "disconnected", true, true, true, false},
        {Phase::CONNECTING, "connecting", true, false, false, false},
        {Phase::COPYING, "copying", true, false, true, true},
        {Phase::READY, "ready", true, true, true, true},
        // Approvals given while an upload runs wait in the upload queue; a discard confirmed then waits for
        // the running upload's end.
        {Phase::COPYING_AND_APPROVING, "copying_and_approving", true, false, true, true},
        {Phase::APPROVING, "approving", true, false, true, true},
        {Phase::DELETING, "deleting", true, false, false, false},
        {Phase::SWITCHING, "switching", true, false, false, false},
        {Phase::WAITING_TO_DELETE, "waiting_to_delete", true, false, false, false},
        {Phase::CLOSING, "closing", false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.value));
        EXPECT_EQ(phase_value(row.phase), row.value);
        const ScreenState ready{
            .phase = row.phase, .selection = "ready", .source_available = true, .drive_ready = true};
        const ScreenState problem{.phase = row.phase, .selection = "problem", .problem_accessible = true};
        EXPECT_EQ(ready.can_switch_site(), row.switch_site);
        EXPECT_EQ(ready.can_connect(), row.connect);
        EXPECT_EQ(ready.can_approve(), row.approve);
        EXPECT_EQ(ready.can_delete(), row.remove);
        EXPECT_EQ(problem.can_delete(), row.remove);
        EXPECT_FALSE(problem.can_approve());
    }
}

TEST(ScreenState, SelectionConditions) {
    struct Case {
        ScreenState state;
        bool approve, remove;
    } cases[] = {
        {{.phase = Phase::READY}, false, false},  // default record: connect and switch only
        {{.phase = Phase::READY, .selection = "ready"}, false, false},
        {{.phase = Phase::READY, .selection = "ready", .drive_ready = true}, true, false},
        {{.phase = Phase::READY, .selection = "ready", .source_available = true}, false, true},
        {{.phase = Phase::READY, .selection = "ready", .problem_accessible = true, .drive_ready = true},
         true,
         false},
        {{.phase = Phase::READY, .selection = "problem", .source_available = true, .drive_ready = true},
         false,
         false},
        {{.phase = Phase::COPYING, .selection = "problem", .problem_accessible = true}, false, true},
        {{.phase = Phase::READY,
          .selection = "none",
          .source_available = true,
          .problem_accessible = true,
          .drive_ready = true},
         false,
         false},
        {{.phase = Phase::DISCONNECTED, .selection = "ready", .source_available = true, .drive_ready = true},
         true,
         false},
        // One approval conversation at a time; an approved recording waiting in the queue is not approved
        // again, nor discarded under its upload.
        {{.phase = Phase::APPROVING, .selection = "ready", .drive_ready = true, .approval_open = true},
         false,
         false},
        {{.phase = Phase::READY, .selection = "queued", .source_available = true, .drive_ready = true},
         false,
         false},
        {{.phase = Phase::APPROVING, .selection = "queued", .source_available = true, .drive_ready = true},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.selection + " in " + std::string(phase_value(c.state.phase)));
        EXPECT_EQ(c.state.can_approve(), c.approve);
        EXPECT_EQ(c.state.can_delete(), c.remove);
    }
    const ScreenState plain{.phase = Phase::READY};
    EXPECT_TRUE(plain.can_connect());
    EXPECT_TRUE(plain.can_switch_site());
    EXPECT_EQ(plain, (ScreenState{.phase = Phase::READY, .selection = "none"}));
    EXPECT_NE(plain, (ScreenState{.phase = Phase::READY, .drive_ready = true}));
}

}  // namespace
}  // namespace merovane
