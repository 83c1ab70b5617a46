// A device bridge for unit tests: answers each command with the next scripted output (trimmed), records what
// was sent (the shell command line, or the client's own verb), and fails with the communication message when
// the script has run out, or, as an adbd with the old 4 KiB limit does, when a shell command makes a longer
// service request.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "core/adb.h"
#include "core/text.h"

namespace merovane::testing {

class ScriptedBridge : public AdbBridge {
  public:
    std::deque<std::string> outputs;
    std::vector<std::string> sent;
    std::vector<std::string> selection{"-t", "3"};
    const CancelEvent* cancel = nullptr;

    std::string run(const std::vector<std::string>& arguments, std::chrono::seconds) override {
        const bool shell = arguments.size() == 2 && arguments[0] == "shell";
        sent.push_back(shell ? arguments[1] : arguments[0]);
        if (shell && std::string("shell,v2,raw:").size() + arguments[1].size() > SERVICE_REQUEST_LIMIT)
            throw ImportFailure(COMMUNICATION_MESSAGE);
        if (outputs.empty()) throw ImportFailure(COMMUNICATION_MESSAGE);
        std::string next = outputs.front();
        outputs.pop_front();
        return std::string(text::trim(next));
    }
    const CancelEvent* cancel_event() const override { return cancel; }
    void set_cancel_event(const CancelEvent* event) override { cancel = event; }
    std::vector<std::string> selector() const override { return selection; }
};

}  // namespace merovane::testing
