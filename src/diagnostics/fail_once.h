// A bridge that behaves like the one it wraps, except that it fails exactly once, at the first moment chosen:
// a pull of a device path with a given ending (as a pulled USB cable would), or the n-th shell command that
// removes a file inside a deletion. The failing operation is not run at all; everything before and after it,
// the cancel event included, goes to the wrapped bridge unchanged. Used to prove on the real device that an
// interrupted transfer or deletion is handled safely.
#pragma once

#include <optional>
#include <string>

#include "core/adb.h"

namespace merovane::diagnostics {

inline constexpr const char* INJECTED_PULL_MESSAGE = "試験でUSB切断相当の中断を発生させました。";
inline constexpr const char* INJECTED_REMOVAL_MESSAGE = "試験で削除中断を発生させました。";

class FailOnce : public AdbBridge {
  public:
    // Fails the first pull of a device path ending with `suffix`.
    static FailOnce on_pull(AdbBridge& inner, std::string suffix);
    // Fails the `nth` (from 1) shell command containing "then rm ".
    static FailOnce on_removal(AdbBridge& inner, int nth);

    std::string run(const std::vector<std::string>& arguments,
                    std::chrono::seconds timeout = DEFAULT_TIMEOUT) override;
    std::string shell(const std::string& command, std::chrono::seconds timeout = DEFAULT_TIMEOUT) override;
    void pull(const std::string& remote, const std::filesystem::path& local) override;
    void push(const std::filesystem::path& local, const std::string& remote) override;
    const CancelEvent* cancel_event() const override { return inner_.cancel_event(); }
    void set_cancel_event(const CancelEvent* event) override { inner_.set_cancel_event(event); }
    std::vector<std::string> selector() const override { return inner_.selector(); }
    std::optional<std::uint64_t> commands_run() const override { return inner_.commands_run(); }

    // True once the failure has been raised.
    bool failed() const { return failed_; }

  private:
    FailOnce(AdbBridge& inner, std::optional<std::string> suffix, int nth)
        : inner_(inner), suffix_(std::move(suffix)), nth_(nth) {}
    void before_shell(const std::string& command);
    void before_pull(const std::string& remote);

    AdbBridge& inner_;
    std::optional<std::string> suffix_;
    int nth_ = 0;
    int removals_ = 0;
    bool failed_ = false;
};

}  // namespace merovane::diagnostics
