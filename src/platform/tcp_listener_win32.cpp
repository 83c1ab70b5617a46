// Windows side of tcp_listener.h: Winsock sockets in non-blocking mode waited on with select(), so every wait
// has a limit. Winsock is started once per process on first use.
#include "platform/tcp_listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

#include "platform/socket_win32.h"

namespace merovane::platform {

namespace {

using namespace winsock;

// SOCKET is unsigned and INVALID_SOCKET has all bits set, so the stored -1 converts to exactly
// that value and back.
SOCKET handle(std::intptr_t socket) {
    return static_cast<SOCKET>(socket);
}

// Needed for the time limits: with a blocking socket, recv(), send() or accept() could still hang
// after select() reported it ready.
void make_non_blocking(SOCKET s) {
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) throw_wsa("ioctlsocket");
}

// Compares with -1 instead of testing the sign, because a SOCKET is an unsigned handle and -1 is
// the only reserved value. Resetting the field makes repeated closes harmless.
void close_socket(std::intptr_t& socket) {
    if (socket != -1) {
        ::closesocket(handle(socket));
        socket = -1;
    }
}

}  // namespace

// Leaves the source without a socket, so its destructor has nothing to close.
AcceptedConnection::AcceptedConnection(AcceptedConnection&& other) noexcept : socket_(other.socket_) {
    other.socket_ = INVALID;
}

AcceptedConnection& AcceptedConnection::operator=(AcceptedConnection&& other) noexcept {
    // A self-move must not reach close(), which would end the connection being kept.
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
    const SOCKET s = handle(socket_);
    if (!wait_for(s, false, timeout)) return std::nullopt;
    // The buffer is created after the wait, so polling with short timeouts does not allocate each
    // time.
    std::string buffer(size, '\0');
    int n = ::recv(s, buffer.data(), static_cast<int>(size), 0);
    if (n == SOCKET_ERROR) {
        // The data reported by select() may be gone by the time recv() runs; that is treated like
        // a timeout, not an error.
        if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::nullopt;
        throw_wsa("recv");
    }
    // When the peer has closed, n is 0 and the result is an empty text, distinct from the nullopt
    // of a timeout.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::optional<std::size_t> AcceptedConnection::read_into(void* buffer, std::size_t size,
                                                         std::chrono::milliseconds timeout) {
    const SOCKET s = handle(socket_);
    if (!wait_for(s, false, timeout)) return std::nullopt;
    // recv() takes its length as an int, so one call is capped at 1 << 30 bytes. A request for 3
    // GiB therefore returns at most 1 GiB, and callers have to go by the returned count.
    int n = ::recv(s, static_cast<char*>(buffer), static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
    if (n == SOCKET_ERROR) {
        if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::nullopt;
        throw_wsa("recv");
    }
    return static_cast<std::size_t>(n);
}

void AcceptedConnection::send_all(const std::string& data, std::chrono::milliseconds timeout) {
    const SOCKET s = handle(socket_);
    std::size_t done = 0;
    // Each round offers what is left after done, since send() may accept only part. With 10 bytes
    // to send and 6 taken, the next call starts at offset 6 with 4 bytes.
    while (done < data.size()) {
        int n = ::send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
        if (n != SOCKET_ERROR) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK) throw_wsa("send");
        // Reached only when the send buffer is full. The limit starts anew at each such stall, so
        // it bounds how long the peer may take nothing, not the total time.
        if (!wait_for(s, true, timeout)) throw_timed_out("send");
    }
}

void AcceptedConnection::shutdown_send() {
    // A connection that is already gone has no sending side to end, so WSAENOTCONN is accepted.
    if (::shutdown(handle(socket_), SD_SEND) != 0 && ::WSAGetLastError() != WSAENOTCONN)
        throw_wsa("shutdown");
}

void AcceptedConnection::close() {
    close_socket(socket_);
}

std::string AcceptedConnection::peer_address() const {
    sockaddr_in address{};
    int length = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    if (::getpeername(handle(socket_), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET ||
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
        return {};
    return text;
}

// The port stays in the source as well; only is_open() shows that it has been moved from.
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
    // Sockets cannot be created until Winsock runs. The other methods need no such call, because
    // an open listener comes from here and accepted connections come from an open listener.
    start_winsock();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    // Malformed text makes inet_pton() return 0 without an error code of its own, hence the
    // explicit WSAEINVAL.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) throw_wsa("inet_pton", WSAEINVAL);
    // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw_wsa("socket");
    // Ownership passes to the listener before the steps that can throw, so a failed bind or listen
    // closes the socket. The port is filled in at the end.
    TcpListener listener(static_cast<std::intptr_t>(s), 0);
    // Without exclusive use another program could bind the same port and take its connections.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    make_non_blocking(s);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw_wsa("bind");
    if (::listen(s, backlog) != 0) throw_wsa("listen");
    int length = sizeof address;
    // With port 0 the system picks one during bind(), so the real number has to be read back from
    // the socket.
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw_wsa("getsockname");
    listener.port_ = ::ntohs(address.sin_port);
    return listener;
}

std::optional<AcceptedConnection> TcpListener::accept(std::chrono::milliseconds timeout) {
    const SOCKET s = handle(socket_);
    // select() reports a listening socket as readable when a connection is waiting to be accepted.
    if (!wait_for(s, false, timeout)) return std::nullopt;
    SOCKET client = ::accept(s, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
        // Saved at once so that the test and the exception use the same code. WSAECONNRESET means
        // the peer gave up before it was accepted, which counts as no connection.
        int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) return std::nullopt;
        throw_wsa("accept", error);
    }
    // The wrapper takes the handle first, so it is closed if make_non_blocking() throws.
    AcceptedConnection connection(static_cast<std::intptr_t>(client));
    make_non_blocking(client);
    return connection;
}

void TcpListener::close() {
    close_socket(socket_);
}

}  // namespace merovane::platform
