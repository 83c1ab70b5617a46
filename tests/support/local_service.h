// The local service (tests/fixtures/local_service/localsvc.py) as a child process of a C++ test: started on
// ephemeral ports with its own work folder, so every test process may run one without a lock; driven through
// its control channel over plain HTTP; stopped with SIGTERM (and SIGKILL when it does not end). POSIX only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace merovane::testing {

class LocalService {
  public:
    struct Options {
        bool rogue_ca = false;  // serve HTTPS with the untrusted authority's certificate from the start
        // Serve the Drive uploads through the HTTP/2 front (nghttpx), as Google serves them over HTTP/2; the
        // ready file's upload_host then names the front.
        bool h2_front = false;
        std::optional<int>
            seed;  // fixes the upload endpoint's random choices (completion status, busy answers)
    };

    // Starts `localsvc.py serve` and waits for its ready file. Throws std::runtime_error (with what the
    // service printed) when it cannot start. On Linux the service is told to end when this process dies.
    LocalService();
    explicit LocalService(Options options);
    ~LocalService();  // stop()
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // The ready file's object: https_origin, http_origin, ca_cert, rogue_ca_cert, upload_host, drive_dir, …
    const nlohmann::json& ready() const { return ready_; }
    std::string https_origin() const { return ready_.at("https_origin"); }
    std::string http_origin() const { return ready_.at("http_origin"); }
    std::string ca_cert() const { return ready_.at("ca_cert"); }
    std::string rogue_ca_cert() const { return ready_.at("rogue_ca_cert"); }

    // POSTs one control verb; returns the status and the JSON answer.
    std::pair<int, nlohmann::json> control_raw(
        const std::string& verb, const nlohmann::json& arguments = nlohmann::json::object()) const;
    // The same, but anything other than 200 throws std::runtime_error with the answer.
    nlohmann::json control(const std::string& verb,
                           const nlohmann::json& arguments = nlohmann::json::object()) const;
    // The request log's entries (`log` verb with these filters).
    nlohmann::json requests(const nlohmann::json& filters = nlohmann::json::object()) const;

    // SIGTERM, then SIGKILL after 15 s. Safe to call twice.
    void stop();

  private:
    TempDir temp_;
    nlohmann::json ready_;
    int pid_ = -1;
};

}  // namespace merovane::testing
