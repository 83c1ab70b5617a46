// The program's one error type and its cancellation form, and the cancel event every worker tests.
// An ImportFailure carries exactly one finished Japanese sentence for the user; layers pass it up unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

namespace merovane {

class ImportFailure : public std::exception {
  public:
    explicit ImportFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

  private:
    std::string message_;
};

inline constexpr const char* CANCELLED_MESSAGE = "処理を中止しました。";

class ImportCancelled : public ImportFailure {
  public:
    ImportCancelled() : ImportFailure(CANCELLED_MESSAGE) {}
    // A cancellation worded for its operation (a stopped device deletion tells what the next connection does).
    explicit ImportCancelled(std::string message) : ImportFailure(std::move(message)) {}
};

// A thread-safe flag set by the user-interface thread and tested by workers. Waiting on it wakes at once when
// it is set, so back-offs and polls end without delay on cancellation.
class CancelEvent {
  public:
    void set() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            flag_.store(true, std::memory_order_release);
        }
        changed_.notify_all();
    }
    bool is_set() const { return flag_.load(std::memory_order_acquire); }

    // Waits up to `timeout`; returns true when the event is (or becomes) set.
    template <typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return flag_.load(std::memory_order_acquire); });
    }

  private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// Raises ImportCancelled when an event is given and set; an absent event can never cancel.
inline void check_cancelled(const CancelEvent* cancel_event) {
    if (cancel_event != nullptr && cancel_event->is_set()) throw ImportCancelled();
}

}  // namespace merovane
