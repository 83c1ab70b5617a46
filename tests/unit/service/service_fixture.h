// One local service per test process, started on first use and reset before every test, for the tests that
// talk to the service over the network. Starting the service costs seconds (it makes its certificates), so
// the executables that use this run as one process each.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/errors.h"
#include "core/json_text.h"
#include "service/http_client.h"
#include "support/local_service.h"

namespace merovane::testing {

// Uploads go through the HTTP/2 front, the way they reach Google; the seed makes the completion statuses (200
// or 201, drawn per session) the same in every run.
inline LocalService& local_service() {
    static LocalService service(LocalService::Options{.h2_front = true, .seed = 20261215});
    return service;
}

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { local_service().control("reset"); }

    static LocalService& service() { return local_service(); }

    // A client that trusts the local service's own CA.
    static std::shared_ptr<HttpClient> trusting_client() {
        return std::make_shared<HttpClient>(HttpClient::Options{service().ca_cert()});
    }

    static nlohmann::json fault(const nlohmann::json& rule) { return service().control("fault", rule); }

    // The request log once it holds `count` entries (or after 5 s): the service logs a refused TLS handshake
    // on its own thread, possibly after the client has already given up.
    static nlohmann::json requests_once(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            auto log = service().requests();
            if (log.size() >= count || std::chrono::steady_clock::now() > deadline) return log;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

// Runs `action` and checks that it fails with exactly `message`.
inline void expect_failure(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no failure; expected " << message;
    } catch (const ImportCancelled&) {
        ADD_FAILURE() << "cancelled; expected " << message;
    } catch (const ImportFailure& failure) {
        EXPECT_EQ(failure.message(), message);
    }
}

}  // namespace merovane::testing
