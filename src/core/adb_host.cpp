/*
 * Carries one request and its answer over a TCP connection to the ADB server, then reads device
 * states out of the text. An exchange runs in a fixed order: connect, send, read the four-byte
 * status, read the counted payload. All reads go through read_exact, which holds the cancel test
 * and the early-close check. list_devices runs the whole exchange, and lists_usable searches its
 * result.
 */
#include "core/adb_host.h"

#include <cstdio>
#include <stdexcept>

#include "core/adb.h"

namespace merovane {

namespace {

constexpr auto HOST_TIMEOUT = std::chrono::seconds(5);

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

AdbHostConnection::AdbHostConnection(const CancelEvent* cancel_event, const char* closed_message)
    : cancel_event_(cancel_event), closed_message_(closed_message) {
    check_cancelled(cancel_event_);
    connection_ = platform::TcpConnection::connect(ADB_SERVER_ADDRESS, ADB_SERVER_PORT, HOST_TIMEOUT);
}

void AdbHostConnection::send(std::string_view request) {
    // Four hexadecimal digits hold at most 0xffff. "host:devices" has 12 bytes and goes out as
    // "000chost:devices".
    if (request.size() > 0xffff) throw std::invalid_argument("host request too long");
    char length[5];
    std::snprintf(length, sizeof length, "%04zx", request.size());
    connection_.send_all(std::string(length, 4) + std::string(request));
}

std::string AdbHostConnection::read_exact(std::size_t count) {
    std::string received;
    while (received.size() < count) {
        check_cancelled(cancel_event_);
        // A read may bring fewer bytes than asked, hence the loop. Asking only for the remainder
        // leaves the following field unread.
        std::string part = connection_.read_some(count - received.size(), HOST_TIMEOUT);
        if (part.empty()) throw ImportFailure(closed_message_);
        received += part;
    }
    return received;
}

std::string AdbHostConnection::read_counted() {
    const std::string length = read_exact(4);
    std::size_t size = 0;
    for (const char c : length) {
        if (!hex_digit(c)) throw std::invalid_argument("host length is not hexadecimal");
        // OR with 0x20 folds capitals to lowercase: "001A" gives 0, 0, 1, then 16 + 10 = 26.
        size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return read_exact(size);
}

std::vector<ListedDevice> parse_device_list(std::string_view payload) {
    std::vector<ListedDevice> devices;
    while (!payload.empty()) {
        const std::size_t end = payload.find('\n');
        std::string_view line = payload.substr(0, end);
        // A last line without a newline must empty the payload here, since npos + 1 wraps to 0 and
        // the loop would never end.
        payload = end == std::string_view::npos ? std::string_view() : payload.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) continue;
        devices.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    }
    return devices;
}

std::vector<ListedDevice> list_devices(const CancelEvent* cancel_event) {
    try {
        AdbHostConnection host(cancel_event, COMMUNICATION_MESSAGE);
        host.send("host:devices");
        const std::string status = host.read_exact(4);
        if (status != "OKAY") throw ImportFailure(COMMUNICATION_MESSAGE);
        return parse_device_list(host.read_counted());
    } catch (const ImportFailure&) {
        throw;
    } catch (const std::exception&) {  // connection errors and time-outs: a server not running among them
        throw ImportFailure(COMMUNICATION_MESSAGE);
    }
}

bool lists_usable(const std::vector<ListedDevice>& devices, std::string_view serial) {
    for (const ListedDevice& device : devices) {
        if (device.serial == serial && device.state == "device") return true;
    }
    return false;
}

}  // namespace merovane
