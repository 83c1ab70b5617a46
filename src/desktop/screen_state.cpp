/*
 * Turns the window's flags into one phase through a chain of early returns, then answers from that
 * phase and a few selection facts what the person may do. The permission rules read only the
 * record's own fields, so a record built before a flag changed keeps giving the old answer.
 */
#include "desktop/screen_state.h"

namespace merovane {

std::string_view phase_value(Phase phase) {
    switch (phase) {
        case Phase::SIGNED_OUT:
            return "signed_out";
        case Phase::AUTHENTICATING:
            return "authenticating";
        case Phase::DISCONNECTED:
            return "disconnected";
        case Phase::CONNECTING:
            return "connecting";
        case Phase::COPYING:
            return "copying";
        case Phase::READY:
            return "ready";
        case Phase::COPYING_AND_APPROVING:
            return "copying_and_approving";
        case Phase::APPROVING:
            return "approving";
        case Phase::DELETING:
            return "deleting";
        case Phase::SWITCHING:
            return "switching";
        case Phase::WAITING_TO_DELETE:
            return "waiting_to_delete";
        case Phase::CLOSING:
            return "closing";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "signed_out";
}

Phase screen_phase(const PhaseInputs& in) {
    // An absent job becomes an empty string, which matches no job name below and so falls through
    // to the other flags.
    const std::string job = in.job.value_or("");
    if (in.closing) return Phase::CLOSING;
    if (!in.profile) return job == "login" || job == "restore" ? Phase::AUTHENTICATING : Phase::SIGNED_OUT;
    if (in.switching) return Phase::SWITCHING;
    // Placed before the upload test, so a discard queued during an upload shows as
    // WAITING_TO_DELETE, a phase in which approving and deleting are both refused.
    if (in.deleting) return Phase::WAITING_TO_DELETE;
    if (job == "discard") return Phase::DELETING;
    // An upload is known by its own flag, not by the job name, so it can overlap an import. With
    // job "import" this gives COPYING_AND_APPROVING even when connected is false.
    if (in.uploading) return job == "import" ? Phase::COPYING_AND_APPROVING : Phase::APPROVING;
    if (job == "import") return in.connected ? Phase::COPYING : Phase::CONNECTING;
    return in.connected ? Phase::READY : Phase::DISCONNECTED;
}

bool ScreenState::can_switch_site() const {
    // Written as exclusions: a phase added later allows switching unless it is named here, while
    // the other three rules refuse it until it is listed.
    return phase != Phase::SIGNED_OUT && phase != Phase::AUTHENTICATING && phase != Phase::CLOSING;
}

bool ScreenState::can_connect() const {
    return phase == Phase::DISCONNECTED || phase == Phase::READY;
}

bool ScreenState::can_approve() const {
    const bool phase_allows = phase == Phase::DISCONNECTED || phase == Phase::READY ||
                              phase == Phase::COPYING || phase == Phase::APPROVING ||
                              phase == Phase::COPYING_AND_APPROVING;
    return phase_allows && !approval_open && selection == "ready" && drive_ready;
}

bool ScreenState::can_delete() const {
    // Beside a running upload the discard is confirmed now and waits for that upload's end; an approved
    // recording ("queued") is never discarded under its upload.
    const bool phase_allows = phase == Phase::READY || phase == Phase::COPYING || phase == Phase::APPROVING ||
                              phase == Phase::COPYING_AND_APPROVING;
    if (!phase_allows) return false;
    // Each kind of selection depends on its own flag; "queued" and "none" match neither side and
    // are refused.
    return (selection == "ready" && source_available) || (selection == "problem" && problem_accessible);
}

}  // namespace merovane
