/*
 * Turns a recording's progress state into a fixed lower-case name; the returned views point at
 * string literals, so they stay valid for the whole run.
 */
#include "core/clip_progress.h"

namespace merovane {

std::string_view state_name(ClipState state) {
    // Without a default label, compilers can warn when a new ClipState has no case here.
    switch (state) {
        case ClipState::discovering:
            return "discovering";
        case ClipState::importing:
            return "importing";
        case ClipState::verifying:
            return "verifying";
        case ClipState::ready:
            return "ready";
        case ClipState::drive_saved:
            return "drive_saved";
        case ClipState::cleanup_pending:
            return "cleanup_pending";
        case ClipState::local_cleanup_pending:
            return "local_cleanup_pending";
        case ClipState::deleting:
            return "deleting";
        case ClipState::incomplete:
            return "incomplete";
        case ClipState::rejected:
            return "rejected";
        case ClipState::recovery_pending:
            return "recovery_pending";
        case ClipState::manual_review:
            return "manual_review";
        case ClipState::error:
            return "error";
    }
    // Reached only by a value outside the enumerators, which then reads as an error.
    return "error";
}

}  // namespace merovane
