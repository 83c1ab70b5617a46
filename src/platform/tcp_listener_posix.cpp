// POSIX side of tcp_listener.h: non-blocking sockets waited on with poll(), so every wait has a limit.
#include "platform/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace merovane::platform {

namespace {

[[noreturn]] void throw_errno(const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

// True when the descriptor is ready for `events` within `timeout`.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) throw_errno("poll");
    }
}

// Close-on-exec (no child inherits the socket) and non-blocking (every wait goes through poll()). Linux sets
// both atomically at creation; macOS has neither SOCK_CLOEXEC nor accept4(), so fcntl() sets them right
// after.
#if defined(__linux__)
constexpr int SOCKET_FLAGS = SOCK_CLOEXEC | SOCK_NONBLOCK;
int accept_socket(int fd) {
    return ::accept4(fd, nullptr, nullptr, SOCKET_FLAGS);
}
#else
constexpr int SOCKET_FLAGS = 0;
int accept_socket(int fd) {
    return ::accept(fd, nullptr, nullptr);
}
#endif

void prepare_socket(int fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw_errno("fcntl");
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl");
#if defined(__APPLE__)
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

void close_socket(std::intptr_t& socket) {
    if (socket >= 0) {
        ::close(static_cast<int>(socket));
        socket = -1;
    }
}

}  // namespace

AcceptedConnection::AcceptedConnection(AcceptedConnection&& other) noexcept : socket_(other.socket_) {
    other.socket_ = INVALID;
}

AcceptedConnection& AcceptedConnection::operator=(AcceptedConnection&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = other.socket_;
        other.socket_ = INVALID;
    }
    return *this;
}

AcceptedConnection::~AcceptedConnection() {
    close();
}

std::optional<std::string> AcceptedConnection::read_some(std::size_t size,
                                                         std::chrono::milliseconds timeout) {
    const int fd = static_cast<int>(socket_);
    if (!wait_for(fd, POLLIN, timeout)) return std::nullopt;
    std::string buffer(size, '\0');
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), size, 0);
        if (n >= 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) throw_errno("recv");
    }
}

void AcceptedConnection::send_all(const std::string& data, std::chrono::milliseconds timeout) {
    const int fd = static_cast<int>(socket_);
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, SEND_FLAGS);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("send");
        if (!wait_for(fd, POLLOUT, timeout)) throw_errno("send", ETIMEDOUT);
    }
}

void AcceptedConnection::close() {
    close_socket(socket_);
}

TcpListener::TcpListener(TcpListener&& other) noexcept : socket_(other.socket_), port_(other.port_) {
    other.socket_ = AcceptedConnection::INVALID;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = other.socket_;
        port_ = other.port_;
        other.socket_ = AcceptedConnection::INVALID;
    }
    return *this;
}

TcpListener::~TcpListener() {
    close();
}

TcpListener TcpListener::bind_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCKET_FLAGS, 0);
    if (fd < 0) throw_errno("socket");
    TcpListener listener(fd, 0);
    prepare_socket(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw_errno("bind");
    if (::listen(fd, 16) != 0) throw_errno("listen");
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw_errno("getsockname");
    listener.port_ = ntohs(address.sin_port);
    return listener;
}

std::optional<AcceptedConnection> TcpListener::accept(std::chrono::milliseconds timeout) {
    const int fd = static_cast<int>(socket_);
    if (!wait_for(fd, POLLIN, timeout)) return std::nullopt;
    for (;;) {
        int client = accept_socket(fd);
        if (client >= 0) {
            AcceptedConnection connection(client);
            prepare_socket(client);
            return connection;
        }
        // The peer may have given up between poll() and accept(): that is no connection, not an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::nullopt;
        if (errno != EINTR) throw_errno("accept");
    }
}

void TcpListener::close() {
    close_socket(socket_);
}

}  // namespace merovane::platform
