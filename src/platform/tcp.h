// A blocking TCP client connection with time limits on connecting and on each read, for short exchanges with
// local servers. Failures are std::system_error; a read that hits the time limit is errc::timed_out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace merovane::platform {

class TcpConnection {
  public:
    TcpConnection() = default;
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();

    // Connects to an IPv4 address in dotted form.
    static TcpConnection connect(const std::string& address, std::uint16_t port,
                                 std::chrono::milliseconds timeout);

    void send_all(const std::string& data);
    // Reads up to `size` bytes, waiting at most `timeout` for the first; an empty result means the peer
    // closed.
    std::string read_some(std::size_t size, std::chrono::milliseconds timeout);
    void close();

  private:
    explicit TcpConnection(std::intptr_t socket) : socket_(socket) {}
    std::intptr_t socket_ = -1;
};

}  // namespace merovane::platform
