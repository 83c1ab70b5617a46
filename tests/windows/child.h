// Locating and running the tests' child program (platform_child_win.exe, built beside the test executable).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace merovane::testing {

// Looks beside the running executable, not in the working directory, so the tests can be started
// from any folder.
inline std::filesystem::path child_program() {
    return platform::executable_path()->parent_path() / "platform_child_win.exe";
}

// Puts the child's path first and the caller's words after it, so `arguments[0]` is the mode the
// child acts on. The default limit bounds a child that hangs.
inline platform::ProcessResult run_child(std::vector<std::string> arguments,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    platform::ProcessRequest request;
    request.arguments = {platform::path_to_utf8(child_program())};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.timeout = timeout;
    return platform::run_process(request);
}

}  // namespace merovane::testing
