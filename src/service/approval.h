// Binds a user's approval to exact bytes: the recording is hashed, the service opens an approval for that
// files digest, the user confirms the service's text, the service records it, and the files are hashed again
// so that nothing changed while the user was deciding. Runs on a worker thread; only the confirmation
// callback involves the user.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/recording.h"
#include "service/gateway.h"
#include "storage/library.h"

namespace merovane {

struct RecordingManifest {
    Recording recording;
    Json files;  // relative path → {"size", "sha256"}, in the metadata's order
    std::string digest;

    // The same files as a path-ordered map, the form the service calls take.
    FileDigests digests() const;
};

struct ApprovalDetails {
    std::string statement;
    std::vector<std::string> file_names;
    long long site_agreement_count = 0;
    long long staff_consent_count = 0;
};

using ConfirmApproval = std::function<bool(const ApprovalDetails&)>;

// A recorded approval: its event id and the files digest the service recorded it for.
struct ApprovalRecord {
    std::string event_id;
    std::string files_sha256;
};

// Reads the folder (read_recording), then sizes and SHA-256 values of every listed file, and the files
// digest.
RecordingManifest recording_manifest(const std::filesystem::path& folder,
                                     const CancelEvent* cancel_event = nullptr);

// The approval event id for exactly the folder's current bytes. Raises ImportFailure / ImportCancelled.
std::string approve_recording(const std::filesystem::path& folder, const MerovaneGateway& gateway,
                              const ConfirmApproval& confirm_approval,
                              const CancelEvent* cancel_event = nullptr);

// approve_recording, also telling the files digest the approval is bound to (for an upload that runs later
// and must check the bytes again against exactly that digest).
ApprovalRecord approve_recording_bound(const std::filesystem::path& folder, const MerovaneGateway& gateway,
                                       const ConfirmApproval& confirm_approval,
                                       const CancelEvent* cancel_event = nullptr);

}  // namespace merovane
