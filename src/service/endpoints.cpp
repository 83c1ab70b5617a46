#include "service/endpoints.h"

#include "build_settings.h"
#include "build_variant.h"
#include "core/text.h"
#include "platform/env.h"
#include "platform/unicode.h"

namespace merovane {

namespace {

std::string test_override(const char* variable, std::string built_in) {
    if constexpr (build::TEST_ENDPOINTS) {
        if (auto value = platform::get_env_nonempty(variable)) return *value;
    }
    return built_in;
}

// A relative path is taken from the program's own folder, never from the current folder. Should the system
// not tell where the program is, the relative text stays as it is: it then names no usable file, and calls
// fail rather than trust anything else.
std::string beside_program(const std::string& configured) {
    const std::filesystem::path path = platform::utf8_to_path(configured);
    if (configured.empty() || path.is_absolute()) return configured;
    auto self = platform::executable_path();
    if (!self) return configured;
    return platform::path_to_utf8(self->parent_path() / path);
}

}  // namespace

std::string ca_bundle_path() {
    return test_override("MEROVANE_TEST_CA_BUNDLE", beside_program(build::CA_BUNDLE));
}

std::string drive_upload_host() {
    return test_override("MEROVANE_TEST_DRIVE_UPLOAD_HOST", build::DRIVE_UPLOAD_HOST);
}

std::optional<std::chrono::seconds> test_read_timeout_limit() {
    if constexpr (build::TEST_ENDPOINTS) {
        const auto seconds = text::decimal(test_override("MEROVANE_TEST_READ_TIMEOUT_SECONDS", ""), 4);
        if (seconds && *seconds >= 1 && *seconds <= 3600)
            return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
    }
    return std::nullopt;
}

}  // namespace merovane
