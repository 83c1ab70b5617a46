#include "diagnostics/runtime_check.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QImage>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "build_variant.h"
#include "core/adb.h"
#include "core/checksum.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "desktop/branding.h"
#include "desktop/icons.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "service/api_origin.h"
#include "service/endpoints.h"
#include "service/http_client.h"

namespace merovane::diagnostics {

namespace {

namespace fs = std::filesystem;

constexpr const char* USAGE =
    "usage: merovane-import --check-runtime\n"
    "Checks the packaged ADB client, logo and CA bundle, and HTTPS to the service; prints one JSON line.\n";
// A logo is a few megabytes at most; anything far larger is not the packaged one.
constexpr std::uintmax_t MAX_LOGO_BYTES = 64 * 1024 * 1024;

bool lowercase_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool version_text(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::canonical(path, error);
    return error ? fs::path() : result;
}

// Step 1: the client the program would run is the packaged one. Its folder (links resolved) must be the
// runtime folder beside the program (links resolved), so a client found through MEROVANE_ADB or PATH, or a
// link out of the folder, does not pass.
std::optional<fs::path> packaged_adb() {
    auto self = platform::executable_path();
    if (!self) return std::nullopt;
    const fs::path runtime = resolved(self->parent_path() / RUNTIME_DIRECTORY);
    if (runtime.empty()) return std::nullopt;
    fs::path adb;
    try {
        adb = find_adb(std::nullopt);
    } catch (const ImportFailure&) {
        return std::nullopt;
    }
    const fs::path client = resolved(adb);
    if (client.empty() || client.parent_path() != runtime) return std::nullopt;
    return client;
}

// Step 2.
std::optional<RuntimeManifest> read_manifest(const fs::path& runtime) {
    std::ifstream in(runtime / RUNTIME_MANIFEST, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    text.resize(RUNTIME_MANIFEST_MAX_BYTES + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse_runtime_manifest(text);
}

// Step 3: the logo decodes as a 1024 x 1024 image and its bytes are the ones that were packaged. Both come
// from one read, so the image judged is the file hashed.
bool logo_intact(const std::string& expected_sha256) {
    const fs::path path = icon_path();
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > MAX_LOGO_BYTES || !fs::is_regular_file(path, error)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.size() > MAX_LOGO_BYTES) return false;
    QImage image;
    if (!image.loadFromData(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))))
        return false;
    if (image.width() != ICON_EDGE || image.height() != ICON_EDGE) return false;
    return sha256_hex(bytes) == expected_sha256;
}

// Step 4: the client starts, succeeds and names the packaged version.
bool adb_reports_version(const fs::path& adb, const std::string& version) {
    platform::ProcessRequest request;
    request.arguments = {platform::path_to_utf8(adb), "version"};
    request.timeout = ADB_VERSION_TIMEOUT;
    const platform::ProcessResult result = platform::run_process(request);
    return result.outcome == platform::ProcessResult::Outcome::exited && result.exit_code == 0 &&
           result.standard_output.find("Version " + version) != std::string::npos;
}

// The origin of step 6: the production service. Only a test build lets MEROVANE_API_ORIGIN point the check at
// the local service, as it does for the rest of the program.
std::string service_origin() {
    if constexpr (build::TEST_ENDPOINTS) return resolve_api_origin(std::nullopt);
    return default_api_origin();
}

// Step 6: one GET without a token, trusting only the packaged bundle, no proxy, no redirect.
bool service_answers_signed_out(const std::string& ca_bundle) {
    HttpClient::Options options;
    options.ca_bundle = ca_bundle;
    options.ignore_proxy_environment = true;
    options.max_response_bytes = 1024 * 1024;
    HttpClient client(options);
    HttpRequest request;
    request.method = "GET";
    request.url = service_origin() + SESSION_PATH;
    request.connect_timeout = SERVICE_CONNECT_TIMEOUT;
    request.read_timeout = SERVICE_READ_TIMEOUT;
    return client.send(request).status == SIGNED_OUT_STATUS;
}

// The packaged client's version when every step passed.
std::optional<std::string> run_steps() {
    const auto adb = packaged_adb();
    if (!adb) return std::nullopt;
    const auto manifest = read_manifest(adb->parent_path());
    if (!manifest) return std::nullopt;
    if (!logo_intact(manifest->app_icon_sha256)) return std::nullopt;
    if (!adb_reports_version(*adb, manifest->adb_version)) return std::nullopt;
    // The bundle must be the package's own: a build without one (the system's trust) has nothing to show.
    const std::string ca_bundle = ca_bundle_path();
    std::error_code error;
    if (ca_bundle.empty() || !fs::is_regular_file(platform::utf8_to_path(ca_bundle), error))
        return std::nullopt;
    if (!service_answers_signed_out(ca_bundle)) return std::nullopt;
    return manifest->adb_version;
}

void print_line(const Json& line) {
    std::fputs((line.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::optional<RuntimeManifest> parse_runtime_manifest(std::string_view text) {
    Json value;
    try {
        value = json_text::parse_strict(text, RUNTIME_MANIFEST_MAX_BYTES);
    } catch (const json_text::ParseError&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    RuntimeManifest manifest;
    auto icon = value.find("app_icon_sha256");
    if (icon == value.end() || !icon->is_string()) return std::nullopt;
    manifest.app_icon_sha256 = icon->get<std::string>();
    if (!lowercase_hex_digest(manifest.app_icon_sha256)) return std::nullopt;
    manifest.adb_version = DEFAULT_ADB_VERSION;
    if (auto version = value.find("adb_version"); version != value.end()) {
        if (!version->is_string()) return std::nullopt;
        manifest.adb_version = version->get<std::string>();
        if (!version_text(manifest.adb_version)) return std::nullopt;
    }
    return manifest;
}

int runtime_check_main(const std::vector<std::string>& args) {
    if (!args.empty()) {
        const bool help = args.size() == 1 && (args[0] == "-h" || args[0] == "--help");
        std::fputs(USAGE, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    // The asset folder is the application's; nothing here needs a display.
    static int argc = 1;
    static char name[] = "merovane-import";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

    std::optional<std::string> version;
    try {
        version = run_steps();
    } catch (const std::exception&) {
        // Any fault of a step (a refused connection, a file that vanished, an origin the build refuses) is a
        // failed check, reported like every other.
        version.reset();
    }
    if (!version) {
        print_line(Json{{"ok", false}, {"error", RUNTIME_CHECK_FAILURE}});
        return 1;
    }
    print_line(Json{{"ok", true},
                    {"bundled_adb", true},
                    {"adb_version", *version},
                    {"app_icon", true},
                    {"certificate_bundle", true},
                    {"merovane_https_status", SIGNED_OUT_STATUS}});
    return 0;
}

}  // namespace merovane::diagnostics
