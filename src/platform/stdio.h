// Set-up of the process's standard output and error before any mode runs.
#pragma once

#include <filesystem>

namespace merovane::platform {

// Creates `path` new (failing if anything exists there) with mode 0600 and makes it both standard output and
// standard error, line-buffered. Returns false, changing nothing, on any failure.
bool redirect_standard_streams(const std::filesystem::path& path);

// Points standard output or error at the null device when the process was started without it, so that later
// writes never fail.
void ensure_standard_streams();

}  // namespace merovane::platform
