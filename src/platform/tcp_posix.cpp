/*
 * Opens an IPv4 connection and exchanges bytes over it without an unbounded wait in the socket
 * calls. connect() makes the socket non-blocking and returns the object that owns it; sending and
 * reading then use poll() on the same descriptor. A socket_ of -1 marks an object that holds
 * nothing, which moves and close() rely on.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/socket_posix.h"

namespace merovane::platform {

namespace {

using namespace posix_socket;

}  // namespace

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : socket_(other.socket_) {
    other.socket_ = -1;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    // Guards against closing the very socket that a self-move should keep.
    if (this != &other) {
        close();
        socket_ = other.socket_;
        other.socket_ = -1;
    }
    return *this;
}

TcpConnection::~TcpConnection() {
    close();
}

TcpConnection TcpConnection::connect(const std::string& address, std::uint16_t port,
                                     std::chrono::milliseconds timeout) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) throw_errno("address", EINVAL);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCKET_FLAGS, 0);
    if (fd < 0) throw_errno("socket");
    // Owned from here on, so every later throw closes the descriptor.
    TcpConnection connection(fd);
    prepare_socket(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        // A non-blocking connect normally returns at once with EINPROGRESS while the handshake
        // goes on. Any other error is final.
        if (errno != EINPROGRESS) throw_errno("connect");
        if (!wait_for(fd, POLLOUT, timeout)) throw_errno("connect", ETIMEDOUT);
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        // The socket becomes writable when the attempt ends, whether it succeeded or failed. Only
        // SO_ERROR tells which, so a refused connection is found here.
        if (error != 0) throw_errno("connect", error);
    }
    // Turns off Nagle's algorithm, so a small request is not held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connection;
}

void TcpConnection::send_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(static_cast<int>(socket_), data.data() + done, data.size() - done, SEND_FLAGS);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The five seconds apply to each stall, so a large transfer that keeps moving may
                // take longer.
                if (!wait_for(static_cast<int>(socket_), POLLOUT, std::chrono::seconds(5)))
                    throw_errno("send", ETIMEDOUT);
                continue;
            }
            throw_errno("send");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string TcpConnection::read_some(std::size_t size, std::chrono::milliseconds timeout) {
    // A timeout has to throw here, because an empty string already means that the peer closed.
    if (!wait_for(static_cast<int>(socket_), POLLIN, timeout)) throw_errno("read", ETIMEDOUT);
    std::string buffer(size, '\0');
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(socket_), buffer.data(), size, 0);
        if (n >= 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        // An interrupted recv() has taken no data and is repeated.
        if (errno != EINTR) throw_errno("read");
    }
}

void TcpConnection::close() {
    if (socket_ >= 0) {
        ::close(static_cast<int>(socket_));
        socket_ = -1;
    }
}

}  // namespace merovane::platform
