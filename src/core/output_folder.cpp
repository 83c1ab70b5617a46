#include "core/output_folder.h"

#include <system_error>

#include "core/errors.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/unicode.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

// Publishing is one rename from the staging folder beside the output; across file systems (an output at the
// root of a USB disk) that rename cannot succeed, so the run is refused before anything is copied.
constexpr const char* CROSS_DEVICE_MESSAGE =
    "保存先と同じドライブに作業用フォルダを作れません。保存先にはドライブの直下ではなく、その中のフォルダを指"
    "定し"
    "てください。";

// Runs a preparation step of the PC side; the system's English error texts never reach the user.
template <typename Step>
auto prepared(Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::system_error&) {
        throw ImportFailure(OUTPUT_MESSAGE);
    }
}

fs::path prepare_output(const fs::path& requested) {
    fs::path path = requested;
    const std::string text = platform::path_to_utf8(requested);
    if (text == "~" || text.starts_with("~/")) {
        path = platform::home_directory() /
               platform::utf8_to_path(text.size() > 2 ? text.substr(2) : std::string());
    }
    path = fs::absolute(path).lexically_normal();
    if (platform::has_link_in_path(path)) throw ImportFailure(OUTPUT_MESSAGE);
    path = fs::weakly_canonical(path);
    if (path.has_filename() == false) path = path.parent_path();
    fs::create_directories(path);
    return path;
}

fs::path prepare_staging_root(const fs::path& output) {
    const fs::path root =
        output.parent_path() /
        platform::utf8_to_path("." + platform::path_to_utf8(output.filename()) + "-importing");
    fs::create_directories(root.parent_path());
    platform::create_directory(root, 0700);
    return root;
}

}  // namespace

std::pair<fs::path, fs::path> output_directory(const fs::path& output) {
    const fs::path library = prepared([&] { return prepare_output(output); });
    // The staging root is made beside the output, in the output's parent folder.
    if (!prepared([&] { return platform::same_file_system(library, library.parent_path()); })) {
        throw ImportFailure(CROSS_DEVICE_MESSAGE);
    }
    return {library, prepared([&] { return prepare_staging_root(library); })};
}

}  // namespace merovane
