// The short-lived HTTP listener on 127.0.0.1 that receives the browser's return from sign-in. It answers only
// GET /callback whose query holds nothing but `code` and `state`, records the first such callback, and keeps
// no log of requests. Each connection is served on a thread of its own, so an idle browser connection never
// holds up the sign-in; at most MAX_CALLBACK_CONNECTIONS are served at once (more are closed unanswered),
// finished threads are joined as new connections arrive, and close() ends and joins the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tcp_listener.h"

namespace merovane {

// The page a browser shows after a successful return.
inline constexpr std::string_view CALLBACK_PAGE =
    "<!doctype html><meta charset=utf-8><title>Merovane</title>"
    "<p>ログインが完了しました。この画面を閉じてMerovaneへ戻ってください。</p>";

// Connections served at the same time; a browser needs two or three.
inline constexpr int MAX_CALLBACK_CONNECTIONS = 16;

// What the browser brought back; a parameter that was absent or empty is an empty text.
struct SignInCallback {
    std::string code;
    std::string state;
    bool operator==(const SignInCallback&) const = default;
};

// The listener's decision for one request line: the status to answer and, for a callback, what to record.
struct CallbackRouting {
    int status = 404;
    std::optional<SignInCallback> callback;
};

// Pure routing: 405 for a method other than GET; 404 unless the path is exactly "/callback" and every query
// parameter with a non-empty value is `code` or `state`; otherwise 200 with the first value of each (query
// text decoded like a form: "+" is a space, %XX a byte).
CallbackRouting route_callback_request(std::string_view method, std::string_view target);

class CallbackListener {
  public:
    // Binds 127.0.0.1 on a port the system chooses. Throws std::system_error when no socket can be had.
    CallbackListener();
    ~CallbackListener();
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}/callback"
    std::string redirect_uri() const;

    // Waits at most `wait` for one connection and hands it to a thread of its own. Returns at once when a
    // connection arrived; the callback may be recorded by that thread a moment later. Throws
    // std::system_error when the system has no socket or thread to spare.
    void serve_once(std::chrono::milliseconds wait);

    // Connection threads started and not yet joined (at most MAX_CALLBACK_CONNECTIONS plus those that ended
    // since the last connection arrived).
    std::size_t connection_threads() const { return workers_.size(); }

    // The first callback recorded, if any. Thread-safe.
    std::optional<SignInCallback> callback() const;

    // Stops listening, abandons requests still arriving, and waits for every connection thread. Idempotent.
    void close();

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::optional<SignInCallback> callback;
        std::atomic<bool> stopping{false};
        std::atomic<int> active{0};
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    static void serve_connection(platform::AcceptedConnection connection, Shared& shared,
                                 std::shared_ptr<std::atomic<bool>> finished);
    void join_finished();

    platform::TcpListener listener_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Shared> shared_;
    std::vector<Worker> workers_;
};

}  // namespace merovane
