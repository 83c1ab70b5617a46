// Windows side of tcp.h: a Winsock socket in non-blocking mode, every wait bounded with select().
#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

#include "platform/socket_win32.h"

namespace merovane::platform {

namespace {

using namespace winsock;

}  // namespace

// The source is set to -1, so the handle has one owner and is closed once.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept : socket_(other.socket_) {
    other.socket_ = -1;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        // Releases the socket held so far, which would otherwise leak when the field is
        // overwritten.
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
    // Starts Winsock before the first socket is created; later calls pass through the once-flag
    // without effect.
    start_winsock();
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) throw_wsa("address", WSAEINVAL);
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw_wsa("socket");
    // The object takes the handle before anything below can throw, so failures close it.
    TcpConnection connection(static_cast<std::intptr_t>(s));
    u_long on = 1;
    // Must come before connect(): a blocking connect would wait for the system's own limit and
    // ignore timeout.
    if (::ioctlsocket(s, FIONBIO, &on) != 0) throw_wsa("ioctlsocket");
    if (::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        // Winsock reports a connect still under way as WSAEWOULDBLOCK, where POSIX uses
        // EINPROGRESS.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) throw_wsa("connect");
        if (!wait_for(s, true, timeout)) throw_timed_out("connect");
        int error = 0;
        int length = sizeof error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        if (error != 0) throw_wsa("connect", error);
    }
    // Without this, Nagle's algorithm could delay a small write until earlier data is
    // acknowledged.
    BOOL no_delay = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    return connection;
}

void TcpConnection::send_all(const std::string& data) {
    const SOCKET s = static_cast<SOCKET>(socket_);
    std::size_t done = 0;
    while (done < data.size()) {
        int n = ::send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
        if (n == SOCKET_ERROR) {
            if (::WSAGetLastError() != WSAEWOULDBLOCK) throw_wsa("send");
            // Waits only after send() found the buffer full, then retries from the same offset, as
            // done has not moved. The five seconds restart at every stall and do not limit the
            // whole transfer.
            if (!wait_for(s, true, std::chrono::seconds(5))) throw_timed_out("send");
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string TcpConnection::read_some(std::size_t size, std::chrono::milliseconds timeout) {
    const SOCKET s = static_cast<SOCKET>(socket_);
    // Throws on timeout because the return value cannot express it: an empty string stands for a
    // closed peer.
    if (!wait_for(s, false, timeout)) throw_timed_out("read");
    std::string buffer(size, '\0');
    int n = ::recv(s, buffer.data(), static_cast<int>(size), 0);
    if (n == SOCKET_ERROR) throw_wsa("read");
    // Cuts the buffer to what arrived, which may be less than size; callers that need a full
    // message have to read again.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

void TcpConnection::close() {
    // The reset to -1 lets close() be called repeatedly and leaves the destructor nothing to do
    // afterwards.
    if (socket_ != -1) {
        ::closesocket(static_cast<SOCKET>(socket_));
        socket_ = -1;
    }
}

}  // namespace merovane::platform
