#include "service/api_origin.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include "support/scoped_env.h"

#include "build_settings.h"
#include "build_variant.h"
#include "core/errors.h"
#include "service/endpoints.h"

namespace merovane {
namespace {

using testing::ScopedEnv;

constexpr const char* PRODUCTION = "https://www.merovane.example";

TEST(ApiOrigin, AcceptsOnlyProductionAndLoopbackDevelopmentForms) {
    struct Case {
        const char* text;
        const char* expected;  // nullptr: refused
    } cases[] = {
        {"https://www.merovane.example", "https://www.merovane.example"},
        {"https://merovane.example", "https://merovane.example"},
        {"https://www.merovane.example///", "https://www.merovane.example"},
        {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
        {"http://localhost:65535/", "http://localhost:65535"},
        {"http://127.0.0.1:1", "http://127.0.0.1:1"},
        // Production: only HTTPS, only the two hosts, no port, no user part, nothing after the host.
        {"http://www.merovane.example", nullptr},
        {"https://www.merovane.example:443", nullptr},
        {"https://api.merovane.example", nullptr},
        {"https://www.merovane.example.evil", nullptr},
        {"https://user@www.merovane.example", nullptr},
        {"https://www.merovane.example/api", nullptr},
        {"https://www.merovane.example?x=1", nullptr},
        {"https://www.merovane.example#top", nullptr},
        {"HTTPS://www.merovane.example", nullptr},
        // Development: plain HTTP on this PC with a port from 1 to 65535.
        {"http://127.0.0.1", nullptr},
        {"http://127.0.0.1:", nullptr},
        {"http://127.0.0.1:0", nullptr},
        {"http://127.0.0.1:70000", nullptr},
        {"http://127.0.0.1:65536", nullptr},
        {"http://127.0.0.1:-1", nullptr},
        {"http://127.0.0.1:80x", nullptr},
        {"http://127.0.0.1:8000/api", nullptr},
        {"http://127.0.0.1:8000/api/", nullptr},
        {"http://10.0.0.1:8000", nullptr},
        {"http://[::1]:8000", nullptr},
        {"http://a@127.0.0.1:8000", nullptr},
        {"ftp://127.0.0.1:8000", nullptr},
        {"https://127.0.0.1:8443", nullptr},  // HTTPS on this PC only in a test build (below)
        {"", nullptr},
        {"www.merovane.example", nullptr},
    };
    for (const auto& c : cases) {
        auto origin = accepted_origin(c.text, PRODUCTION, false);
        if (c.expected == nullptr) {
            EXPECT_FALSE(origin) << c.text;
        } else {
            EXPECT_EQ(origin.value_or("<refused>"), c.expected) << c.text;
        }
    }
}

TEST(ApiOrigin, TestBuildsAlsoReachTheLocalServiceOverHttps) {
    EXPECT_EQ(accepted_origin("https://127.0.0.1:8443/", PRODUCTION, true).value_or(""),
              "https://127.0.0.1:8443");
    EXPECT_EQ(accepted_origin("https://localhost:8443", PRODUCTION, true).value_or(""),
              "https://localhost:8443");
    EXPECT_FALSE(accepted_origin("https://127.0.0.1:0", PRODUCTION, true));
    EXPECT_FALSE(accepted_origin("https://10.0.0.1:8443", PRODUCTION, true));
}

TEST(ApiOrigin, ArgumentThenEnvironmentThenProduction) {
    {
        ScopedEnv env("MEROVANE_API_ORIGIN", nullptr);
        EXPECT_EQ(resolve_api_origin(std::nullopt), build::PRODUCTION_ORIGIN);
    }
    {
        ScopedEnv env("MEROVANE_API_ORIGIN", "");
        EXPECT_EQ(resolve_api_origin(std::nullopt), build::PRODUCTION_ORIGIN);
    }
    {
        ScopedEnv env("MEROVANE_API_ORIGIN", "http://127.0.0.1:8000/");
        EXPECT_EQ(resolve_api_origin(std::nullopt), "http://127.0.0.1:8000");
        EXPECT_EQ(resolve_api_origin("http://localhost:9000"), "http://localhost:9000");
    }
}

TEST(ApiOrigin, RefusedOriginsFailWithTheOriginMessage) {
    for (const char* text : {"http://127.0.0.1:8000/api", "http://127.0.0.1:0", "http://127.0.0.1:70000"}) {
        ScopedEnv env("MEROVANE_API_ORIGIN", text);
        try {
            resolve_api_origin(std::nullopt);
            ADD_FAILURE() << text << " was accepted";
        } catch (const ImportFailure& failure) {
            EXPECT_STREQ(failure.what(), ORIGIN_MESSAGE);
        }
    }
    // An explicit argument is checked the same way, even when the environment holds a good origin.
    ScopedEnv env("MEROVANE_API_ORIGIN", "http://127.0.0.1:8000");
    EXPECT_THROW(resolve_api_origin(std::string("")), ImportFailure);
}

TEST(Endpoints, TheEnvironmentRedirectsOnlyATestBuild) {
    ScopedEnv ca("MEROVANE_TEST_CA_BUNDLE", "/tmp/local-ca.pem");
    ScopedEnv host("MEROVANE_TEST_DRIVE_UPLOAD_HOST", "127.0.0.1:4443");
    if (build::TEST_ENDPOINTS) {
        EXPECT_EQ(ca_bundle_path(), "/tmp/local-ca.pem");
        EXPECT_EQ(drive_upload_host(), "127.0.0.1:4443");
    } else {
        EXPECT_EQ(ca_bundle_path(), build::CA_BUNDLE);
        EXPECT_EQ(drive_upload_host(), build::DRIVE_UPLOAD_HOST);
    }
    ScopedEnv empty_ca("MEROVANE_TEST_CA_BUNDLE", "");
    ScopedEnv empty_host("MEROVANE_TEST_DRIVE_UPLOAD_HOST", "");
    EXPECT_EQ(ca_bundle_path(), build::CA_BUNDLE);
    EXPECT_EQ(drive_upload_host(), build::DRIVE_UPLOAD_HOST);
}

TEST(Endpoints, ATestBuildAloneLimitsReadTimeOutsFromTheEnvironment) {
    const struct {
        const char* value;
        std::optional<long> seconds;
    } cases[] = {{"8", 8},
                 {"3600", 3600},
                 {"0", std::nullopt},
                 {"3601", std::nullopt},
                 {"-5", std::nullopt},
                 {"5s", std::nullopt},
                 {"", std::nullopt},
                 {"99999", std::nullopt}};
    for (const auto& c : cases) {
        ScopedEnv limit("MEROVANE_TEST_READ_TIMEOUT_SECONDS", c.value);
        const auto got = test_read_timeout_limit();
        const std::optional<long> seconds = got ? std::optional<long>(got->count()) : std::nullopt;
        EXPECT_EQ(seconds, build::TEST_ENDPOINTS ? c.seconds : std::nullopt) << c.value;
    }
}

}  // namespace
}  // namespace merovane
