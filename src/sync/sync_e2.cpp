// The session for an E2 on USB: the clock and the card first, the card's own interrupted deletions only when
// it is safe to write, damaged or unfinished recordings recovered to the PC for diagnosis instead of
// imported, and recordings Drive already holds deleted through the E2 deletion protocol. The session's one
// Drive read only chooses what to delete; every deletion, and every PC-copy removal after it, is checked
// against Drive asked afresh for that unit right before it, since Drive may have changed in the minutes the
// imports took.
#include <system_error>

#include "core/import_lock.h"
#include "e2/deletion.h"
#include "e2/deletion_requests.h"
#include "e2/recovery.h"
#include "e2/usb_device.h"
#include "e2/usb_import.h"
#include "e2/usb_recording.h"
#include "e2/usb_state.h"
#include "sync/local_cleanup.h"
#include "sync/sync_steps.h"

namespace merovane::sync_detail {

namespace fs = std::filesystem;

namespace {

constexpr const char* RECOVERY_UNFINISHED_MESSAGE =
    "残存データの回収を完了できませんでした。次の接続で再開します。";
constexpr const char* NOT_DESCRIBED_MESSAGE =
    "E2の録画情報を正常な取込対象として確認できませんでした。読めるファイルと診断記録をPCへ回収しました。 ";

class E2Session : public Session {
  public:
    using Session::Session;

    SyncSummary run() {
        const std::string root(e2::ROOT);
        summary.device_root = root;
        if (options.on_device) options.on_device(transport, root);
        log("E2の時計をPCの日時に合わせています…");
        e2::sync_clock(*adb);
        prepare_folders();
        health = e2::storage_health(*adb);
        if (health.code != "ok") log(health.message);
        // One listing of the card serves the resumption of interrupted deletions and the look for
        // recordings: the resumption changes the list only by moving recordings to their pending names, and
        // it names every one it moves.
        const auto entries = e2::card_entries(*adb);
        std::set<std::string> moved;
        if (health.safe_to_delete()) {
            summary.cleaned = e2::finish_pending_deletions(
                *adb, entries, moved, fresh_lookup(),
                [this](const std::string& why) {
                    ++summary.cleanup_pending;
                    log(why);
                },
                {}, [this](const e2::FinishedDeletion& done) { remove_discarded_copy(done); });
        }
        {
            auto lock = import_lock(staging_root);
            recover_staging(staging_root);
        }

        std::vector<e2::RecordingIdentity> work;
        std::vector<std::string> names;
        for (auto& name : e2::clip_names(entries)) {
            if (!moved.contains(name)) names.push_back(std::move(name));
        }
        for (std::size_t index = 0; index < names.size(); ++index) {
            check_cancelled(options.cancel_event);
            log(listing_line(index + 1, names.size()));
            if (auto identity = discover(names[index])) work.push_back(std::move(*identity));
        }

        std::set<std::string> units;
        for (const auto& identity : work) units.insert(identity.unit_id);
        const DriveRecordings saved = read_drive(units);

        const int total = static_cast<int>(work.size());
        for (int index = 0; index < total; ++index) {
            check_cancelled(options.cancel_event);
            const auto& identity = work[index];
            if (saved.contains(identity.unit_id)) {
                ahead.reset();  // the deletion's commands come between
                delete_saved(identity, index + 1, total);
            } else {
                // The recording imported next is looked at in this import's last command.
                std::optional<std::string> next;
                if (index + 1 < total && !saved.contains(work[index + 1].unit_id))
                    next = work[index + 1].name;
                import_one(identity, index + 1, total, next);
            }
        }
        sweep(units);
        return summary;
    }

  private:
    // A user discard finished on the card now, after an earlier program stopped half way: the review copy the
    // user asked to delete goes too, as a discard that ran through does. Only the copy of the unit the
    // manifest names, and only while it holds exactly the bytes the discard proved equal to the device's; a
    // discard written by an older build names no unit, and then the copy stays, since nothing on the card
    // says which one it was.
    void remove_discarded_copy(const e2::FinishedDeletion& done) {
        if (done.name.kind != "discard" || !done.content.unit_id) return;
        try {
            remove_discarded_local_copy(summary.output, *done.content.unit_id, done.content.sizes,
                                        done.content.hashes);
            log(DISCARD_DONE_LOG);
        } catch (const ImportFailure& failure) {
            ++summary.local_cleanup_pending;
            log(failure.message());
        } catch (const std::system_error&) {
            ++summary.local_cleanup_pending;
            log(LOCAL_UNSAFE_MESSAGE);
        }
    }

    // One device command looks at the folder and, right after in the same command, reads its description.
    std::optional<e2::RecordingIdentity> discover(const std::string& name) {
        std::optional<e2::RecordingInspection> inspection;
        e2::RecordingState state;
        per_recording(
            [&] {
                state = e2::recording_state(*adb, name, false, true);
                inspection = state.require_inspection();
            },
            [&](const std::string& message) {
                ++summary.failed;
                report(ClipState::error, name, message);
            });
        if (!inspection) return std::nullopt;
        std::optional<e2::RecordingIdentity> identity;
        per_recording(
            [&] {
                if (!inspection->complete()) {
                    recover(*inspection, {});
                    return;
                }
                report(ClipState::discovering, name);
                identity = e2::described(state, name, options.site_id);
            },
            [&](const std::string& message) { recover(*inspection, message); });
        return identity;
    }

    // Recovers the readable files and a diagnostic record of a recording that is not to be imported. With
    // `cause` (a failure after a good inspection) the recording counts as rejected for that cause; a failure
    // of the recovery itself ends the session.
    void recover(const e2::RecordingInspection& inspection, const std::optional<std::string>& cause) {
        // What another device lacks is no problem of this one's recording: no copy, no report under this
        // serial. A swap during the recovery stops the session before anything is reported.
        confirm_device();
        const auto recovery = e2::recover_problem_recording(
            *adb, inspection, transport.serial, options.site_id, health, options.troubleshooting_root);
        confirm_device();
        const auto complete = recovery.report.find("recovery_complete");
        if (complete == recovery.report.end() || *complete != true) {
            const auto error = recovery.report.find("error");
            const std::string message =
                error != recovery.report.end() && error->is_string() && !error->get<std::string>().empty()
                    ? error->get<std::string>()
                    : RECOVERY_UNFINISHED_MESSAGE;
            ++summary.failed;
            report(ClipState::recovery_pending, inspection.name, message, 0, 0, std::nullopt,
                   recovery.folder);
            log(message);
            return;
        }
        ++summary.rejected;
        if (cause) {
            const std::string message = NOT_DESCRIBED_MESSAGE + *cause;
            report(ClipState::rejected, inspection.name, message, 0, 0, std::nullopt, recovery.folder);
            log(message);
            return;
        }
        const std::string message = e2::problem_message(inspection, health);
        report(inspection.recoverable() ? ClipState::rejected : ClipState::manual_review, inspection.name,
               message, 0, 0, std::nullopt, recovery.folder);
        log(message);
    }

    // Drive held the unit at the session's read: deleted on the card against Drive's record asked afresh
    // (again before each file goes), under the operation lock and the import lock like every other device
    // change, so a clean-up started from an earlier session's source never runs beside it. A failure, a
    // cancellation included, leaves it for the next connection.
    void delete_saved(const e2::RecordingIdentity& identity, int position, int total) {
        try {
            std::lock_guard operation(*operation_lock);
            auto lock = import_lock(staging_root);
            e2::delete_uploaded_recording(*adb, identity.name, identity.unit_id, options.site_id,
                                          fresh_lookup());
        } catch (const ImportFailure& failure) {
            ++summary.cleanup_pending;
            report(ClipState::cleanup_pending, identity.name, failure.message(), position, total,
                   identity.unit_id);
            log(failure.message());
            return;
        }
        ++summary.cleaned;
        report(ClipState::drive_saved, identity.name, {}, position, total, identity.unit_id);
        remove_local_copy(identity.unit_id, [&] { return fresh_lookup()(identity.unit_id); });
    }

    void import_one(const e2::RecordingIdentity& identity, int position, int total,
                    const std::optional<std::string>& next) {
        e2::ImportChain chain;
        if (ahead && ahead->first == identity.name) chain.before = std::move(ahead->second);
        ahead.reset();
        chain.next = next;
        per_recording(
            [&] {
                std::lock_guard operation(*operation_lock);
                auto lock = import_lock(staging_root);
                const std::string line_prefix = prefix(position, total);
                const LogSink prefixed = [&](const std::string& line) { log(line_prefix + line); };
                const e2::StateSink on_state = [&](ClipState state, const fs::path& path) {
                    report(state, identity.name, {}, position, total, identity.unit_id, path);
                };
                const e2::ByteSink on_bytes = [&](std::uint64_t done, std::uint64_t all) {
                    ClipProgress progress;
                    progress.name = identity.name;
                    progress.state = ClipState::importing;
                    progress.position = position;
                    progress.total = total;
                    progress.unit_id = identity.unit_id;
                    progress.path = summary.output / identity.unit_id;
                    progress.bytes_done = done;
                    progress.bytes_total = all;
                    clip(progress);
                };
                // Asks nothing when the previous import's last question was this one, with no command since.
                confirm_device();
                const ImportResult result = e2::import_recording(*adb, identity, summary.output, staging_root,
                                                                 prefixed, on_state, on_bytes, &chain);
                confirm_device();
                add_source(std::string(e2::ROOT), identity.name, identity.unit_id, SourceKind::e2_usb);
                ++(result == ImportResult::existing ? summary.existing : summary.imported);
            },
            [&](const std::string& message) {
                count_failure(identity.name, message, position, total, identity.unit_id);
            });
        // Also after a failure on the PC side: the look was still the device's last command.
        if (chain.next && chain.next_state) ahead.emplace(*chain.next, std::move(*chain.next_state));
    }

    e2::StorageHealth health;
    // The recording imported next as the last import's last command looked at it, with no command of this
    // session on the device since: it stands in for that import's own first look. A user's discard on
    // another thread may come between; it touches only its own, already imported recording, and a look
    // that no longer matches the device fails the copy's checks anyway.
    std::optional<std::pair<std::string, e2::RecordingState>> ahead;
};

}  // namespace

SyncSummary sync_e2_recordings(const SyncOptions& options, std::shared_ptr<AdbBridge> adb,
                               const DeviceTransport& transport) {
    return E2Session(options, std::move(adb), transport).run();
}

}  // namespace merovane::sync_detail
