// The E2 Wi-Fi receiver: a small TCP server that takes one request per connection from an E2 on the local
// network (upload one file, ask whether the PC holds one, finish one recording) and answers one line. It is
// the only part of the program reachable from the network, so everything about it is bounded: a fixed number
// of connections served at once (one over the cap is closed at once, costing no thread), a short deadline for
// the verb and token lines, a small share of the slots for connections that have not passed the token check
// (in all and per peer address, so strangers cannot crowd out the E2), a time limit on every read and write
// and on the whole header, fixed memory per connection, and no request acted on before its token compared
// equal in constant time. Only the answer words go back on the wire, never a reason. Closing cancels the
// hashes in progress, so it returns within about a second.
//
// Thread safety: port(), store() and active_connections() may be called from any thread; start() and close()
// from the owning thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "e2/wifi_store.h"
#include "platform/tcp_listener.h"

namespace merovane::e2::wifi {

inline constexpr const char* SERVING_THREAD_NAME = "merovane-e2-wifi-receiver";
inline constexpr const char* CONNECTION_THREAD_NAME = "merovane-e2-wifi-request";
inline constexpr const char* DEFAULT_HOST = "0.0.0.0";
// A request rejected because this PC could not read or write its own folders (a full disk, no permission).
inline constexpr const char* STORAGE_MESSAGE =
    "E2からWi-Fiで受信した録画をPCに保存できませんでした。空き容量と保存先を確認してください。";

struct ReceiverOptions {
    // Each read and each write on a connection, and the whole request header, must finish within this.
    std::chrono::milliseconds io_timeout{60'000};
    // Connections served at once; more are closed as soon as they are accepted.
    std::size_t max_connections = 64;
    // The verb and token lines must have arrived within this (or io_timeout, when shorter).
    std::chrono::milliseconds auth_timeout{5'000};
    // Connections that have not passed the token check yet, in all and from one peer address; a connection
    // over either limit is closed as soon as it is accepted. The other slots stay for proven connections.
    std::size_t max_unproven = 32;
    std::size_t max_unproven_per_peer = 8;
    // After answering, request bytes still arriving (a body sent after an early answer) are read and dropped
    // for at most this long, so the peer sees the answer rather than a reset.
    std::chrono::milliseconds linger{2'000};
    // Receives the reason of every rejected request (the Japanese message, internal to this PC).
    std::function<void(const std::string&)> on_rejected;
    // Receives STORAGE_MESSAGE for every request rejected because of a file-system error: that is this PC's
    // problem, not the peer's, and the user should hear of it. Called on a connection's thread.
    std::function<void(const std::string&)> on_storage_failure;
};

class Receiver {
  public:
    // Builds the store (reading the history file), then binds and listens. Raises ImportFailure from the
    // store, std::system_error when the address is in use, std::invalid_argument for a malformed token.
    Receiver(const std::filesystem::path& output, const std::filesystem::path& staging,
             const std::string& site_id, const std::string& token,
             std::optional<std::filesystem::path> history_path = std::nullopt,
             WifiDriveReader drive_reader = {}, const std::string& host = DEFAULT_HOST,
             std::uint16_t port = DEFAULT_PORT, ReceiverOptions options = {});
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The port actually bound.
    std::uint16_t port() const { return port_; }
    // Starts the serving thread.
    void start();
    // Stops accepting, releases the port, and waits for the connections still being served (each ends within
    // a fraction of a second unless it is publishing a recording). Safe to call twice.
    void close();

    RecordingStore& store() { return store_; }
    std::size_t active_connections() const;

  private:
    struct Shared {
        std::mutex mutex;
        std::size_t active = 0;
        std::atomic<bool> stopping{false};
    };
    // What the serving thread knows of one connection; the connection's thread sets the flags.
    struct ConnectionState {
        std::string peer;
        std::atomic<bool> proven{false};  // the token compared equal
        std::atomic<bool> done{false};    // set as the thread's last step, so joining it then takes no time
    };
    struct Handler {
        std::thread thread;
        std::shared_ptr<ConnectionState> state;
    };
    // True when a connection from `peer` may be served beside those already running.
    bool admits(const std::string& peer) const;

    void serve();
    void handle(platform::AcceptedConnection& connection, ConnectionState& state);
    void rejected(const std::string& message) const;

    RecordingStore store_;
    std::string token_;
    ReceiverOptions options_;
    platform::TcpListener listener_;
    std::uint16_t port_ = 0;
    std::shared_ptr<Shared> shared_;
    std::thread serving_;
    std::list<Handler> handlers_;  // touched by the serving thread, then by close() after it ended
};

}  // namespace merovane::e2::wifi
