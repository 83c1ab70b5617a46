// Winsock helpers shared by the Windows TCP client and listener (internal to platform/): errors as
// std::system_error, Winsock started once per process, and waits bounded with select().
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>
#include <system_error>

namespace merovane::platform::winsock {

[[noreturn]] inline void throw_wsa(const char* what, int error = ::WSAGetLastError()) {
    throw std::system_error(error, std::system_category(), what);
}

// A wait that reached its limit: errc::timed_out as callers test for it (Winsock's own WSAETIMEDOUT is not
// mapped to the portable condition by every runtime).
[[noreturn]] inline void throw_timed_out(const char* what) {
    throw std::system_error(std::make_error_code(std::errc::timed_out), what);
}

inline void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        if (int error = ::WSAStartup(MAKEWORD(2, 2), &data); error != 0) throw_wsa("WSAStartup", error);
    });
}

inline bool wait_for(SOCKET s, bool write, std::chrono::milliseconds timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{static_cast<long>(timeout.count() / 1000),
                  static_cast<long>((timeout.count() % 1000) * 1000)};
    int ready = ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &limit);
    if (ready == SOCKET_ERROR) throw_wsa("select");
    return ready > 0;
}

}  // namespace merovane::platform::winsock
