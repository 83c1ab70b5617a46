// Socket helpers shared by the POSIX TCP client and listener (internal to platform/): errors as
// std::system_error, bounded waits with poll(), and sockets that are close-on-exec and non-blocking on every
// POSIX system (macOS lacks SOCK_CLOEXEC, SOCK_NONBLOCK and accept4()).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace merovane::platform::posix_socket {

[[noreturn]] inline void throw_errno(const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

// True when the descriptor is ready for `events` within `timeout`.
inline bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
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
inline int accept_socket(int fd) {
    return ::accept4(fd, nullptr, nullptr, SOCKET_FLAGS);
}
#else
constexpr int SOCKET_FLAGS = 0;
inline int accept_socket(int fd) {
    return ::accept(fd, nullptr, nullptr);
}
#endif

inline void prepare_socket(int fd) {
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

}  // namespace merovane::platform::posix_socket
