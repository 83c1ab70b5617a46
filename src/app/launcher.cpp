/*
 * Peels an optional output redirection off the front of the arguments, then picks a mode from what
 * is left; the command-line and diagnostic modes lose their own flag, while the desktop gets the
 * remaining list whole.
 */
#include "app/launcher.h"

#include <cstdio>
#include <filesystem>

#include "core/cli_import.h"
#include "desktop/desktop_main.h"
#include "diagnostics/e2_debugger.h"
#include "diagnostics/media_check.h"
#include "diagnostics/runtime_check.h"
#include "platform/os.h"
#include "platform/stdio.h"
#include "platform/unicode.h"

namespace merovane::app {

namespace {

int dispatch(const std::vector<std::string>& args) {
    const std::string mode = args.empty() ? std::string() : args.front();
    // An empty list copies end() to end(), since begin() + 1 would be invalid there.
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    if (mode == "--cli") return cli_main(rest);
    if (mode == "--e2-debug") return diagnostics::e2_debug_main(rest);
    if (mode == "--check-media") {
        if constexpr (platform::CURRENT_OS == platform::Os::windows) {
            std::fputs("{\"stage\":\"launcher\"}\n", stdout);
            std::fflush(stdout);
        }
        return diagnostics::media_check_main(rest);
    }
    if (mode == "--check-runtime") return diagnostics::runtime_check_main(rest);
    return desktop_main(args);
}

}  // namespace

int launch(std::vector<std::string> args) {
    if (!args.empty() && args.front() == "--diagnostic-output") {
        // A missing or empty path ends with status 2 before any mode runs. Otherwise
        // {"--diagnostic-output", "out.txt", "--cli", "x"} becomes {"--cli", "x"}, and cli_main
        // receives {"x"}.
        if (args.size() < 2 || args[1].empty()) return 2;
        if (!platform::redirect_standard_streams(platform::utf8_to_path(args[1]))) return 2;
        args.erase(args.begin(), args.begin() + 2);
    }
    platform::ensure_standard_streams();
    return dispatch(args);
}

}  // namespace merovane::app
