// The ADB server's host protocol, spoken directly over TCP to 127.0.0.1:5037: one request per fresh
// connection, each read bounded by a time limit and the cancel event. Besides the transport query of `Adb`,
// the server's device list, which the window watches to find glasses plugged back under the same serial.
// Nothing here starts the server; a server that is not running is a failure like any other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "platform/tcp.h"

namespace merovane {

// The one server every child process and every direct query talks to.
inline constexpr const char* ADB_SERVER_ADDRESS = "127.0.0.1";
inline constexpr std::uint16_t ADB_SERVER_PORT = 5037;

// One host-protocol exchange. Connection errors and time-outs are std::system_error; a peer that closes early
// is ImportFailure with `closed_message`; a set cancel event is ImportCancelled before every read.
class AdbHostConnection {
  public:
    AdbHostConnection(const CancelEvent* cancel_event, const char* closed_message);
    // Sends the request with its length as four lowercase hexadecimal digits in front.
    void send(std::string_view request);
    // Exactly `count` bytes.
    std::string read_exact(std::size_t count);
    // A length as four hexadecimal digits, then that many bytes; any other length is std::invalid_argument.
    std::string read_counted();

  private:
    const CancelEvent* cancel_event_;
    const char* closed_message_;
    platform::TcpConnection connection_;
};

// One device as the server lists it: its serial and its state ("device" once it can be used; "offline",
// "unauthorized", "no permissions …" and the like before).
struct ListedDevice {
    std::string serial;
    std::string state;

    bool operator==(const ListedDevice&) const = default;
};

// The answer of host:devices, one "serial<TAB>state" line per device (LF or CR LF). Lines without a tab or
// with an empty serial are skipped; nothing else is interpreted.
std::vector<ListedDevice> parse_device_list(std::string_view payload);

// The devices the ADB server holds now (host:devices). Raises ImportFailure (COMMUNICATION_MESSAGE) when the
// server can't be asked or refuses, ImportCancelled when the event is set.
std::vector<ListedDevice> list_devices(const CancelEvent* cancel_event = nullptr);

// True when the list holds `serial` in the state "device".
bool lists_usable(const std::vector<ListedDevice>& devices, std::string_view serial);

}  // namespace merovane
