// `--check-media FILE`: proves on this PC that the multimedia back-end decodes both the picture and the sound
// of a local video file through the preview widget the window uses, and prints one JSON report with what is
// needed to diagnose a failure. Read-only: nothing on disk is changed.
#pragma once

#include <string>
#include <vector>

namespace merovane::diagnostics {

inline constexpr int MEDIA_CHECK_DEADLINE_MS = 15000;

// `args` are the arguments after "--check-media". Exit status 0 when at least one decoded video frame and one
// non-empty decoded audio buffer arrived, 1 otherwise, 2 for a wrong command line.
int media_check_main(const std::vector<std::string>& args);

}  // namespace merovane::diagnostics
