// The window's screen phase: every flag of the desktop window reduced to one phase, wrapped with a few facts
// about the current selection, and the four permission rules that every control and user action asks. Plain
// values with no Qt and no I/O, so the whole table of cases is tested without a window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace merovane {

enum class Phase {
    SIGNED_OUT,
    AUTHENTICATING,
    DISCONNECTED,
    CONNECTING,
    COPYING,
    READY,
    COPYING_AND_APPROVING,
    APPROVING,
    DELETING,
    SWITCHING,
    WAITING_TO_DELETE,
    CLOSING,
};

// The phase's fixed lower-case value, e.g. "waiting_to_delete".
std::string_view phase_value(Phase phase);

// The window's flags as screen_phase reads them; built with designated initialisers so every argument is
// named at the call. `job` is "login", "restore", "import", "discard", "upload" or absent.
struct PhaseInputs {
    bool profile = false;  // a site profile is set
    std::optional<std::string> job = std::nullopt;
    bool connected = false;  // a device connection is confirmed
    bool uploading = false;  // an upload worker runs
    bool switching = false;  // a site switch is queued
    bool deleting = false;   // a discard is queued
    bool closing = false;    // closing was requested while work runs
};

// First matching rule wins: closing; no profile (authenticating during login/restore, else signed out,
// whatever stale device or job flags remain); queued switch; queued discard; discard job; upload (with or
// without a running import); import (device confirmed or not); idle (device connected or not).
Phase screen_phase(const PhaseInputs& in);

// Immutable record that the window builds afresh whenever it asks; equality by fields.
struct ScreenState {
    Phase phase;
    std::string selection = "none";  // "ready", "queued" (approved, in the upload queue), "problem" or "none"
    bool source_available = false;
    bool problem_accessible = false;
    bool drive_ready = false;
    // An approval conversation runs: the person confirms one approval at a time. Approvals given while an
    // upload runs wait in the upload queue, so the upload phases allow approving otherwise.
    bool approval_open = false;

    bool can_switch_site() const;
    bool can_connect() const;
    bool can_approve() const;
    bool can_delete() const;

    bool operator==(const ScreenState&) const = default;
};

}  // namespace merovane
