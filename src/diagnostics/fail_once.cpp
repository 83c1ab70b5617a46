#include "diagnostics/fail_once.h"

namespace merovane::diagnostics {

namespace {

constexpr std::string_view REMOVAL_TEXT = "then rm ";

}  // namespace

FailOnce FailOnce::on_pull(AdbBridge& inner, std::string suffix) {
    return FailOnce(inner, std::move(suffix), 0);
}

FailOnce FailOnce::on_removal(AdbBridge& inner, int nth) {
    return FailOnce(inner, std::nullopt, nth);
}

void FailOnce::before_shell(const std::string& command) {
    if (failed_ || nth_ <= 0 || command.find(REMOVAL_TEXT) == std::string::npos) return;
    if (++removals_ == nth_) {
        failed_ = true;
        throw ImportFailure(INJECTED_REMOVAL_MESSAGE);
    }
}

void FailOnce::before_pull(const std::string& remote) {
    if (failed_ || !suffix_ || !remote.ends_with(*suffix_)) return;
    failed_ = true;
    throw ImportFailure(INJECTED_PULL_MESSAGE);
}

// Commands may reach the bridge as the generic client call as well as through shell and pull; both forms are
// watched, and each is counted once because the wrapped bridge's own shell and pull do not come back here.
std::string FailOnce::run(const std::vector<std::string>& arguments, std::chrono::seconds timeout) {
    if (arguments.size() == 2 && arguments[0] == "shell") before_shell(arguments[1]);
    // "pull {remote}… {local folder}": one client call may pull several files of one device folder.
    if (arguments.size() >= 3 && arguments[0] == "pull") {
        for (std::size_t i = 1; i + 1 < arguments.size(); ++i) before_pull(arguments[i]);
    }
    return inner_.run(arguments, timeout);
}

std::string FailOnce::shell(const std::string& command, std::chrono::seconds timeout) {
    before_shell(command);
    return inner_.shell(command, timeout);
}

void FailOnce::pull(const std::string& remote, const std::filesystem::path& local) {
    before_pull(remote);
    inner_.pull(remote, local);
}

void FailOnce::push(const std::filesystem::path& local, const std::string& remote) {
    inner_.push(local, remote);
}

}  // namespace merovane::diagnostics
