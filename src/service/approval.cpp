/*
 * Gets an approval for one recording folder and ties it to the bytes on disk.
 * approve_recording_bound hashes the folder, opens an approval for the digest, lets the user
 * decide on the service's details, records a yes and hashes again. An approval that the service
 * already reports as complete skips both the question and the second hash.
 */
#include "service/approval.h"

#include "core/checksum.h"
#include "core/local_files.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

constexpr const char* START_MESSAGE = "承認手続きを開始できませんでした。管理者に確認してください。";
constexpr const char* DETAILS_MESSAGE = "承認内容を確認できませんでした。もう一度お試しください。";
constexpr const char* DECLINED_MESSAGE = "提供を承認しませんでした。録画は端末とPCに残っています。";
constexpr const char* RECORD_MESSAGE = "提供承認を記録できませんでした。もう一度お試しください。";
constexpr const char* CHANGED_MESSAGE =
    "承認後に録画の内容が変わりました。もう一度確認して承認してください。";

// A number stored as floating point, 1.0 included, is refused as a count.
bool is_integer(const Json& value) {
    return value.is_number_integer() || value.is_number_unsigned();
}

ApprovalDetails read_details(const Json& answer) {
    auto details = answer.find("details");
    if (details == answer.end() || !details->is_object()) throw ImportFailure(DETAILS_MESSAGE);
    const Json& d = *details;
    auto statement = d.find("statement");
    auto files = d.find("files");
    auto site = d.find("siteAgreementCount");
    auto staff = d.find("staffConsentCount");
    // Each iterator is compared with end() before use, and each type is tested before its value.
    // There must be exactly one site agreement and at least one staff consent: 1 and 3 pass, 2 and
    // 3 fail, 1 and 0 fail.
    if (statement == d.end() || !statement->is_string() || statement->get_ref<const std::string&>().empty() ||
        files == d.end() || !files->is_array() || files->empty() || site == d.end() || !is_integer(*site) ||
        *site != 1 || staff == d.end() || !is_integer(*staff) || staff->get<long long>() < 1) {
        throw ImportFailure(DETAILS_MESSAGE);
    }
    ApprovalDetails result;
    result.statement = statement->get<std::string>();
    for (const auto& file : *files) {
        // One entry without a text path fails the whole answer, so the user is never asked about a
        // partial list.
        if (!file.is_object() || !file.contains("path") || !file["path"].is_string()) {
            throw ImportFailure(DETAILS_MESSAGE);
        }
        result.file_names.push_back(file["path"].get<std::string>());
    }
    result.site_agreement_count = site->get<long long>();
    result.staff_consent_count = staff->get<long long>();
    return result;
}

}  // namespace

FileDigests RecordingManifest::digests() const {
    FileDigests map;
    for (auto it = files.begin(); it != files.end(); ++it) {
        // A const object needs its keys to exist for operator[]; recording_manifest writes both
        // members for each file.
        map[it.key()] =
            FileDigest{it.value()["size"].get<std::int64_t>(), it.value()["sha256"].get<std::string>()};
    }
    return map;
}

RecordingManifest recording_manifest(const fs::path& folder, const CancelEvent* cancel_event) {
    RecordingManifest manifest;
    manifest.recording = read_recording(folder);
    // The metadata is read as JSON in its own right because recording_files takes its list from
    // that, not from the Recording.
    const Json metadata = json_text::read_file_strict(folder / "metadata.json", MAX_METADATA_BYTES);
    manifest.files = Json::object();
    for (const auto& name : recording_files(metadata)) {
        const fs::path file = folder / fs::u8path(name);
        const auto size = static_cast<std::int64_t>(fs::file_size(file));
        manifest.files[name] = Json{{"size", size}, {"sha256", checksum(file, cancel_event)}};
    }
    // The unit id goes in along with the files, so the digest stands for this unit's recording and
    // not just for a set of files.
    manifest.digest = unit_files_sha256(manifest.recording.unit_id, manifest.files);
    return manifest;
}

std::string approve_recording(const fs::path& folder, const MerovaneGateway& gateway,
                              const ConfirmApproval& confirm_approval, const CancelEvent* cancel_event) {
    return approve_recording_bound(folder, gateway, confirm_approval, cancel_event).event_id;
}

ApprovalRecord approve_recording_bound(const fs::path& folder, const MerovaneGateway& gateway,
                                       const ConfirmApproval& confirm_approval,
                                       const CancelEvent* cancel_event) {
    const RecordingManifest before = recording_manifest(folder, cancel_event);
    const Json answer =
        gateway.create_approval(before.recording.unit_id, before.digest, before.digests(), cancel_event);
    // value() yields null when the status is missing, so the comparison is false instead of
    // throwing. No user wait lies between hashing and this return, so the first digest is handed
    // back directly.
    if (answer.value("status", Json()) == "complete" && answer.contains("approvalEventId") &&
        answer["approvalEventId"].is_string()) {
        return ApprovalRecord{answer["approvalEventId"].get<std::string>(), before.digest};
    }
    if (!answer.contains("approvalId") || !answer["approvalId"].is_string())
        throw ImportFailure(START_MESSAGE);
    const std::string approval_id = answer["approvalId"].get<std::string>();
    // A cancellation that arrived during the request stops here, before a question is put to the
    // user.
    check_cancelled(cancel_event);
    const ApprovalDetails details = read_details(answer);
    // The worker blocks here with no time limit, so the callback itself must return when the
    // upload is cancelled.
    const bool confirmed = confirm_approval(details);
    // Checked before the answer: a question given up because the upload was cancelled (or the window is
    // closing) is a cancellation, not the user's refusal.
    check_cancelled(cancel_event);
    // Leaving here means complete_approval is never called, so a refusal records no approval.
    if (!confirmed) throw ImportFailure(DECLINED_MESSAGE);
    const Json recorded = gateway.complete_approval(approval_id, cancel_event);
    if (!recorded.contains("approvalEventId") || !recorded["approvalEventId"].is_string()) {
        throw ImportFailure(RECORD_MESSAGE);
    }
    // Hashed only after the approval is recorded, so the comparison spans the user's decision and
    // the recording call. A file edited while the question was open shows up as a different
    // digest.
    const RecordingManifest after = recording_manifest(folder, cancel_event);
    // The file lists are compared as well, so sameness does not rest on the combined digest alone.
    if (after.digest != before.digest || !json_text::equal(after.files, before.files)) {
        throw ImportFailure(CHANGED_MESSAGE);
    }
    return ApprovalRecord{recorded["approvalEventId"].get<std::string>(), before.digest};
}

}  // namespace merovane
