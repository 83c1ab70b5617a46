// A TCP listener and the connections it accepts: on the loopback interface for servers that only this PC may
// reach (the sign-in callback), or on a given IPv4 address for the one server the local network may reach
// (the E2 Wi-Fi receiver). Accepting, reading and sending wait with time limits, so callers can poll a cancel
// event between waits and no peer can hold a thread forever. Failures are std::system_error; a read or accept
// that hits its limit is reported as such.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace merovane::platform {

// One accepted connection. Move-only; the destructor closes it. Not safe for concurrent use of one object.
class AcceptedConnection {
  public:
    AcceptedConnection() = default;
    AcceptedConnection(AcceptedConnection&& other) noexcept;
    AcceptedConnection& operator=(AcceptedConnection&& other) noexcept;
    AcceptedConnection(const AcceptedConnection&) = delete;
    AcceptedConnection& operator=(const AcceptedConnection&) = delete;
    ~AcceptedConnection();

    // Reads up to `size` bytes, waiting at most `timeout` for the first. Returns nothing when no byte arrived
    // in time, an empty text when the peer closed its side.
    std::optional<std::string> read_some(std::size_t size, std::chrono::milliseconds timeout);
    // The same into the caller's buffer, for bulk transfers that must not allocate per read: the number of
    // bytes read (0 when the peer closed its side), nothing when no byte arrived in time.
    std::optional<std::size_t> read_into(void* buffer, std::size_t size, std::chrono::milliseconds timeout);
    // Sends every byte; throws errc::timed_out when the peer takes none for `timeout`.
    void send_all(const std::string& data, std::chrono::milliseconds timeout);
    // Ends the sending side (the peer reads end of stream after everything sent) while reads stay possible.
    void shutdown_send();
    void close();
    bool is_open() const { return socket_ != INVALID; }
    // The peer's IPv4 address in dotted form; empty when the system cannot tell (the peer already gone).
    std::string peer_address() const;

  private:
    friend class TcpListener;
    static constexpr std::intptr_t INVALID = -1;
    explicit AcceptedConnection(std::intptr_t socket) : socket_(socket) {}
    std::intptr_t socket_ = INVALID;
};

// A listening socket. Move-only; the destructor closes it. accept() may be called by one
// thread at a time; the accepted connections are independent of the listener and may outlive it.
class TcpListener {
  public:
    TcpListener() = default;
    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    // Binds 127.0.0.1:`port` (0: the system chooses) and starts listening.
    static TcpListener bind_loopback(std::uint16_t port = 0);

    // Binds `host` (an IPv4 address in dotted form, "0.0.0.0" for every interface) and `port` and listens
    // with the given backlog. A restarted server can bind its port again at once (POSIX SO_REUSEADDR, which
    // allows no second live listener; on Windows the port is taken exclusively instead, since Windows address
    // reuse would let another program bind it too). An address in use fails with the system's error.
    static TcpListener bind_ipv4(const std::string& host, std::uint16_t port, int backlog);

    // The bound port (the chosen one when 0 was asked for).
    std::uint16_t port() const { return port_; }

    // Waits at most `timeout` for a connection; nothing when none arrived in time.
    std::optional<AcceptedConnection> accept(std::chrono::milliseconds timeout);
    void close();
    bool is_open() const { return socket_ != AcceptedConnection::INVALID; }

  private:
    TcpListener(std::intptr_t socket, std::uint16_t port) : socket_(socket), port_(port) {}
    std::intptr_t socket_ = AcceptedConnection::INVALID;
    std::uint16_t port_ = 0;
};

}  // namespace merovane::platform
