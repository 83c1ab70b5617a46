// A session's check that the device on its pinned transport is still its own: the server is asked again
// only when a command reached the bridge since it last named the session's device.
#include <gtest/gtest.h>

#include <deque>

#include "support/failure.h"
#include "sync/sync_steps.h"

namespace merovane {
namespace {

using testing::failure_of;

const std::string SERIAL = "E2SN0001";

// Answers "get-serialno" from `serials` (nullopt: the server does not answer) and any other command with
// nothing. Counts its commands as the real bridge does, unless `counts` is off; `beside_each_question`
// commands are counted as well while the server answers, as when a discard on another thread runs one.
class SerialBridge : public AdbBridge {
  public:
    std::deque<std::optional<std::string>> serials;
    bool counts = true;
    std::uint64_t beside_each_question = 0;
    int questions = 0;

    std::string run(const std::vector<std::string>& arguments, std::chrono::seconds) override {
        ++count_;
        if (arguments.at(0) != "get-serialno") return {};
        ++questions;
        count_ += beside_each_question;
        if (serials.empty()) throw std::logic_error("asked more often than the case expects");
        const auto next = serials.front();
        serials.pop_front();
        if (!next) throw ImportFailure(COMMUNICATION_MESSAGE);
        return *next;
    }
    const CancelEvent* cancel_event() const override { return nullptr; }
    void set_cancel_event(const CancelEvent*) override {}
    std::optional<std::uint64_t> commands_run() const override {
        return counts ? std::optional<std::uint64_t>(count_) : std::nullopt;
    }

  private:
    std::uint64_t count_ = 0;
};

class Checks : public sync_detail::Session {
  public:
    using Session::confirm_device;
    using Session::Session;
};

TEST(DeviceConfirmation, AsksAgainOnlyAfterACommandOrAnUnsettledAnswer) {
    // Steps: 'c' a confirmation after a failure (an unanswered question is let pass), 'a' one before acting
    // (an unanswered question fails), 's' a device command. `last` is the failure the last step raises.
    const struct {
        const char* what;
        const char* steps;
        std::deque<std::optional<std::string>> serials;
        int questions;
        bool counts = true;
        std::uint64_t beside_each_question = 0;
        std::string last = "";
    } cases[] = {
        {"no command since the answer", "cca", {SERIAL}, 1},
        {"a device command since the answer", "csa", {SERIAL, SERIAL}, 2},
        {"a command on another thread while the server answered", "cc", {SERIAL, SERIAL}, 2, true, 1},
        {"a bridge that keeps no count", "cc", {SERIAL, SERIAL}, 2, false},
        {"the server did not answer", "cc", {std::nullopt, SERIAL}, 2},
        {"the server did not answer, before acting",
         "ca",
         {std::nullopt, std::nullopt},
         2,
         true,
         0,
         COMMUNICATION_MESSAGE},
        {"another device answered", "ac", {"E2SN0002", "E2SN0002"}, 2, true, 0, DEVICE_CHANGED_MESSAGE},
    };
    for (const auto& c : cases) {
        SyncOptions options;
        auto bridge = std::make_shared<SerialBridge>();
        bridge->serials = c.serials;
        bridge->counts = c.counts;
        bridge->beside_each_question = c.beside_each_question;
        Checks checks(options, bridge, DeviceTransport{"/usr/bin/adb", "3", SERIAL});
        std::string last;
        for (const char* step = c.steps; *step != '\0'; ++step) {
            last = failure_of([&] {
                if (*step == 's') {
                    bridge->shell("true");
                } else {
                    checks.confirm_device(std::nullopt, *step == 'a');
                }
            });
        }
        EXPECT_EQ(bridge->questions, c.questions) << c.what;
        EXPECT_EQ(last, c.last) << c.what;
        EXPECT_TRUE(bridge->serials.empty()) << c.what;
    }
}

// The device's own word in a command's answer settles that command without a question, but it is no
// answer of the server: a confirmation after it still asks.
TEST(DeviceConfirmation, APrintedSerialAsksNothingAndLeavesTheNextCheckToTheServer) {
    SyncOptions options;
    auto bridge = std::make_shared<SerialBridge>();
    bridge->serials = {SERIAL};
    Checks checks(options, bridge, DeviceTransport{"/usr/bin/adb", "3", SERIAL});
    bridge->shell("getprop ro.serialno");
    checks.confirm_device(SERIAL, true);
    EXPECT_EQ(bridge->questions, 0);
    checks.confirm_device();
    EXPECT_EQ(bridge->questions, 1);
}

}  // namespace
}  // namespace merovane
