// The short-lived HTTP listener on 127.0.0.1 that receives the browser's return from sign-in. It answers only
// GET /callback whose query holds nothing but `code` and `state`, records the first such callback whose state
// is the one this sign-in sent (any other local process or web page can reach the port, so a callback with
// another state gets an error page and the listener keeps waiting), and keeps no log of requests. Each
// connection is served on a thread of its own, so an idle browser connection never holds up the sign-in; when
// MAX_CALLBACK_CONNECTIONS are being served, a new connection makes the oldest one that has not sent its
// request yet give up its slot, so idle connections cannot starve the browser's real return. Finished threads
// are joined as new connections arrive, and close() ends and joins the rest.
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
// The page answering a callback whose state belongs to no sign-in in progress here (status 400).
inline constexpr std::string_view CALLBACK_MISMATCH_PAGE =
    "<!doctype html><meta charset=utf-8><title>Merovane</title>"
    "<p>ログインの応答を確認できませんでした。最初からやり直してください。</p>";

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
    // Binds 127.0.0.1 on a port the system chooses; only a callback carrying `expected_state` is recorded.
    // Throws std::system_error when no socket can be had.
    explicit CallbackListener(std::string expected_state);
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

    // Connection threads started and not yet joined (at most twice MAX_CALLBACK_CONNECTIONS: those serving
    // and those told to give up, plus those that ended since the last connection arrived).
    std::size_t connection_threads() const { return workers_.size(); }

    // The first callback recorded (its state is the expected one), if any. Thread-safe.
    std::optional<SignInCallback> callback() const;

    // Stops listening, abandons requests still arriving, and waits for every connection thread. Idempotent.
    void close();

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::string expected_state;
        std::optional<SignInCallback> callback;
        std::atomic<bool> stopping{false};
    };
    // One connection as the accepting thread sees it; the connection's thread sets `has_request` and
    // `finished`, the accepting thread sets `give_up`.
    struct Connection {
        std::atomic<bool> has_request{false};
        std::atomic<bool> give_up{false};
        std::atomic<bool> finished{false};
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<Connection> connection;
    };
    static void serve_connection(platform::AcceptedConnection connection, Shared& shared,
                                 std::shared_ptr<Connection> state);
    void join_finished();

    platform::TcpListener listener_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Shared> shared_;
    std::vector<Worker> workers_;
};

}  // namespace merovane
