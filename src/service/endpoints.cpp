#include "service/endpoints.h"

#include "build_settings.h"
#include "platform/env.h"

namespace merovane {

namespace {

std::string test_override(const char* variable, const char* built_in) {
    if constexpr (build::TEST_ENDPOINTS) {
        if (auto value = platform::get_env_nonempty(variable)) return *value;
    }
    return built_in;
}

}  // namespace

std::string ca_bundle_path() {
    return test_override("MEROVANE_TEST_CA_BUNDLE", build::CA_BUNDLE);
}

std::string drive_upload_host() {
    return test_override("MEROVANE_TEST_DRIVE_UPLOAD_HOST", build::DRIVE_UPLOAD_HOST);
}

}  // namespace merovane
