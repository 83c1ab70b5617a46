// Hosts the program's E2 Wi-Fi receiver for the end-to-end tests and the benchmark, as the window does: a
// Receiver on the given folders, history file and token, with a Drive reader asking the local service when an
// origin is given. It prints {"port": N} once listening, then answers one command per line on standard input
// with one JSON line:
//   mark UNIT   → {"result": true|false} or {"error": MESSAGE}   (mark_google_drive_upload_completed)
//   status      → {"threads", "rss_kib", "peak_rss_kib", "active", "new_pc_recordings", "rejections",
//                  "rejection_count"}: the last MAX_KEPT rejection messages and how many there were in all
//                  (a load test rejects thousands; keeping them all would show up in its memory figures)
//   quit        → closes the receiver and exits 0 (also at end of input)
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "e2/wifi_receiver.h"
#include "service/drive.h"
#include "service/http_client.h"

namespace {

using namespace merovane;
using namespace merovane::e2::wifi;

constexpr std::size_t MAX_KEPT = 256;

// A numeric field of /proc/self/status (Linux).
long status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    const auto arg = [&](const std::string& name, const std::string& fallback = "") {
        auto found = args.find(name);
        return found == args.end() ? fallback : found->second;
    };

    std::mutex mutex;
    std::deque<std::string> rejections;
    std::size_t rejection_count = 0;
    ReceiverOptions options;
    options.io_timeout = std::chrono::milliseconds(std::stol(arg("--io-timeout-ms", "60000")));
    options.max_connections = std::stoul(arg("--max-connections", "64"));
    options.linger = std::chrono::milliseconds(std::stol(arg("--linger-ms", "2000")));
    options.on_rejected = [&](const std::string& message) {
        std::lock_guard<std::mutex> guard(mutex);
        rejections.push_back(message);
        if (rejections.size() > MAX_KEPT) rejections.pop_front();
        ++rejection_count;
    };

    WifiDriveReader reader;
    std::shared_ptr<DriveUploader> uploader;
    if (!arg("--origin").empty()) {
        auto http = std::make_shared<HttpClient>(HttpClient::Options{arg("--ca")});
        const SiteProfile profile{arg("--site"), "site", arg("--origin")};
        uploader = std::make_shared<DriveUploader>(
            profile, std::nullopt,
            MerovaneGateway(profile.api_base_url, http, arg("--session"), profile.site_id), http);
        reader = [uploader](const std::string& unit_id,
                            const CancelEvent* cancel) -> std::optional<DriveRecording> {
            auto found = uploader->current_recordings({unit_id}, cancel);
            if (found.empty()) return std::nullopt;
            return found.begin()->second;
        };
    }

    std::optional<std::filesystem::path> history;
    if (!arg("--history").empty()) history = arg("--history");
    try {
        Receiver receiver(arg("--output"), arg("--staging"), arg("--site"), arg("--token"), history, reader,
                          arg("--host", "127.0.0.1"),
                          static_cast<std::uint16_t>(std::stoul(arg("--port", "0"))), options);
        receiver.start();
        std::cout << Json{{"port", receiver.port()}}.dump() << std::endl;
        std::string line;
        while (std::getline(std::cin, line) && line != "quit") {
            Json answer;
            if (line.rfind("mark ", 0) == 0) {
                try {
                    answer = {
                        {"result", receiver.store().mark_google_drive_upload_completed(line.substr(5))}};
                } catch (const ImportFailure& failure) {
                    answer = {{"error", failure.message()}};
                }
            } else if (line == "status") {
                std::lock_guard<std::mutex> guard(mutex);
                answer = {{"threads", status_field("Threads")},
                          {"rss_kib", status_field("VmRSS")},
                          {"peak_rss_kib", status_field("VmHWM")},
                          {"active", receiver.active_connections()},
                          {"new_pc_recordings", receiver.store().new_pc_recording_count()},
                          {"rejections", rejections},
                          {"rejection_count", rejection_count}};
            } else {
                answer = {{"error", "unknown command"}};
            }
            std::cout << answer.dump() << std::endl;
        }
        receiver.close();
    } catch (const ImportFailure& failure) {
        std::cout << Json{{"error", failure.message()}}.dump() << std::endl;
        return 1;
    } catch (const std::exception& error) {
        std::cout << Json{{"error", error.what()}}.dump() << std::endl;
        return 1;
    }
    return 0;
}
