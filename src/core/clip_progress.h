// The per-recording progress record handed from workers to the window. Immutable once made, so it can cross
// threads by value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/recording.h"

namespace merovane {

enum class ClipState {
    discovering,
    importing,
    verifying,
    ready,
    drive_saved,
    cleanup_pending,
    local_cleanup_pending,
    deleting,
    incomplete,
    rejected,
    recovery_pending,
    manual_review,
    error,
};

// The state's lower-case name, e.g. "drive_saved".
std::string_view state_name(ClipState state);

struct ClipProgress {
    std::string name;
    std::optional<std::filesystem::path> path;
    ClipState state = ClipState::discovering;
    std::string error;
    int position = 0;
    int total = 0;
    std::optional<std::string> unit_id;
    // While a recording is copied ("importing"): bytes on the PC so far, of all its files.
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    // An unfinished glasses recording: the size and SHA-256 of every file its folder held when listed, which
    // is what a discard of the row may delete and nothing else.
    std::optional<FileDigests> shown;

    bool operator==(const ClipProgress&) const = default;
};

}  // namespace merovane
