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

#include "platform/socket_posix.h"

namespace merovane::platform {

namespace {

using namespace posix_socket;

// Takes the field by reference and resets it, so a second close, or the destructor after an
// explicit close(), does nothing. Without the reset, a descriptor number the system has since
// reused could be closed by mistake.
void close_socket(std::intptr_t& socket) {
    if (socket >= 0) {
        ::close(static_cast<int>(socket));
        socket = -1;
    }
}

}  // namespace

// The source gives up the descriptor, so just one of the two destructors closes it.
AcceptedConnection::AcceptedConnection(AcceptedConnection&& other) noexcept : socket_(other.socket_) {
    other.socket_ = INVALID;
}

AcceptedConnection& AcceptedConnection::operator=(AcceptedConnection&& other) noexcept {
    // Without this test a self-move would close the live socket. The socket held so far is closed
    // before the new one is taken over, since nothing else would release it.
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
    // Allocated only after the wait succeeded, so a call that times out costs no buffer.
    std::string buffer(size, '\0');
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), size, 0);
        if (n >= 0) {
            // A return of 0 shrinks the text to empty, which is how the caller sees the end of the
            // stream. Ask for at least one byte, or an empty result no longer tells that apart.
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        // Readiness is only a hint: recv() may still find nothing, and that counts as no data in
        // time, like a wait that ran out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) throw_errno("recv");
    }
}

std::optional<std::size_t> AcceptedConnection::read_into(void* buffer, std::size_t size,
                                                         std::chrono::milliseconds timeout) {
    const int fd = static_cast<int>(socket_);
    if (!wait_for(fd, POLLIN, timeout)) return std::nullopt;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        // An interrupted call is simply repeated. The socket is non-blocking, so the repeat cannot
        // hang even without another poll().
        if (errno != EINTR) throw_errno("recv");
    }
}

void AcceptedConnection::send_all(const std::string& data, std::chrono::milliseconds timeout) {
    const int fd = static_cast<int>(socket_);
    std::size_t done = 0;
    while (done < data.size()) {
        // Sends first and waits only when the socket buffer is full. A call may take just part of
        // the data: if 4096 of 10000 bytes go out, done becomes 4096 and the next round offers the
        // remaining 5904.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, SEND_FLAGS);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("send");
        // Each full buffer starts a fresh wait, so the limit covers one stall and not the whole
        // transfer. A slow peer that keeps taking data can make the call last much longer than
        // timeout.
        if (!wait_for(fd, POLLOUT, timeout)) throw_errno("send", ETIMEDOUT);
    }
}

void AcceptedConnection::shutdown_send() {
    // ENOTCONN means the connection is already gone, so there is no sending side left to end.
    if (::shutdown(static_cast<int>(socket_), SHUT_WR) != 0 && errno != ENOTCONN) throw_errno("shutdown");
}

void AcceptedConnection::close() {
    close_socket(socket_);
}

std::string AcceptedConnection::peer_address() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    if (::getpeername(static_cast<int>(socket_), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET ||
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
        return {};
    return text;
}

// Only the socket is reset in the source: it reports is_open() as false but still returns its old
// port().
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
    return bind_ipv4("127.0.0.1", port, 16);
}

TcpListener TcpListener::bind_ipv4(const std::string& host, std::uint16_t port, int backlog) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton() returns 0 for malformed text without setting errno, so the error is passed
    // explicitly. Host names are not resolved and end up here too.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) throw_errno("inet_pton", EINVAL);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCKET_FLAGS, 0);
    if (fd < 0) throw_errno("socket");
    // From here the listener owns the descriptor, so each throw below closes it during unwinding.
    // errno is read as a default argument of throw_errno(), before that close can change it.
    TcpListener listener(fd, 0);
    prepare_socket(fd);
    int one = 1;
    // Has to be set before bind(), which is where address reuse is decided.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw_errno("setsockopt");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw_errno("bind");
    if (::listen(fd, backlog) != 0) throw_errno("listen");
    socklen_t length = sizeof address;
    // Reads the address back because a requested port of 0 is replaced by the system's choice, and
    // only the socket knows that number.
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
            // Wrapped before prepare_socket(), which can throw; the new descriptor would otherwise
            // leak.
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
