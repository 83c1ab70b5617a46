// The guarded fault exercises: five scenarios, each on a fresh test recording of the debugger's own, proving
// on the real device that recovery, discards and the durable deletion behave safely when cut short. They run
// only on a card that is safe to delete from and holds no unfinished deletion of a real recording; whatever
// an earlier, cut run left of the debugger's own data is cleaned up first. Every test recording ends deleted
// through a verified protocol or removed as owned, also when a scenario fails.
#include <functional>
#include <set>
#include <system_error>

#include "core/text.h"
#include "diagnostics/e2_debugger.h"
#include "diagnostics/e2_debugger_fixture.h"
#include "diagnostics/e2_debugger_messages.h"
#include "diagnostics/fail_once.h"
#include "e2/deletion.h"
#include "e2/deletion_commands.h"
#include "e2/deletion_requests.h"
#include "e2/recovery.h"
#include "e2/usb_import.h"
#include "e2/usb_recording.h"
#include "platform/fs.h"

namespace merovane::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr const char* BLOCKED_CHECK = "guarded-fault-exercises";
constexpr const char* LEFTOVER_CHECK = "leftover-test-data";
constexpr const char* PENDING_BLOCK_MESSAGE = "既存の削除再開処理があるため、試験データを追加しません。";
constexpr const char* PASSED_MESSAGE = "実機上の試験専用データで確認しました。";
constexpr const char* LEFTOVER_MESSAGE = "前回中断した試験データを片付けました。";
constexpr const char* RECOVERY_MISMATCH_MESSAGE = "異常録画の回収結果が期待値と一致しません。";
constexpr const char* UNKNOWN_DELETED_MESSAGE = "未知ファイルを含む録画が自動削除されました。";
constexpr const char* IMPORT_UNDETECTED_MESSAGE = "転送中断を検出できませんでした。";
constexpr const char* IMPORT_PUBLISHED_MESSAGE = "未完了転送が完成録画として公開されました。";
constexpr const char* DELETE_UNDETECTED_MESSAGE = "削除中断を検出できませんでした。";
constexpr const char* RESUME_MESSAGE = "中断した削除を再開できませんでした。";
constexpr const char* FIXTURE_UNDESCRIBED_MESSAGE = "試験データを完成録画として確認できません。";

// Holds what one scenario body works with. The bridge, report and health are borrowed from
// exercise_faults and must outlive the body; results is the local folder that all scenarios of a
// run share.
struct Context {
    AdbBridge& adb;
    const Report& report;
    const e2::StorageHealth& health;
    fs::path results;
};

using Body = std::function<void(Context&, const std::string& name, const e2::RecordingInspection&)>;

// The name serves as the check name and, with "-cleanup" added, as the name of the check that
// reports a failed cleanup.
struct Scenario {
    const char* name;
    FixtureVariant variant;
    Body body;
};

// Keeps finish_pending_deletions to deletions that owns_deletion accepts. The bridge is captured
// by reference, so the predicate must not outlive it.
std::function<bool(const e2::DeletionName&)> own_deletions(AdbBridge& adb) {
    return [&adb](const e2::DeletionName& deletion) { return owns_deletion(adb, deletion); };
}

// Runs the recovery under troubleshooting in the shared results folder and holds its report to the
// expected result. Callers hand the returned folder on to the discard.
e2::ProblemRecovery recover(Context& context, const e2::RecordingInspection& inspection,
                            const char* expected) {
    auto recovered =
        e2::recover_problem_recording(context.adb, inspection, context.report.device_serial, DEBUG_SITE_ID,
                                      context.health, context.results / "troubleshooting");
    const Json& report = recovered.report;
    // Each key is tested before it is read, so a report that lacks one ends as a mismatch like a
    // wrong value does. The right result with recovery_complete not true is a mismatch too.
    if (!report.contains("result") || report["result"] != expected || !report.contains("recovery_complete") ||
        report["recovery_complete"] != true) {
        throw ImportFailure(RECOVERY_MISMATCH_MESSAGE);
    }
    return recovered;
}

// Recovery gives a partial copy, and the recovered recording is then deleted through the reject protocol.
void recovered_then_discarded(Context& context, const std::string& name,
                              const e2::RecordingInspection& inspection) {
    const auto recovered = recover(context, inspection, "recovered-partial");
    e2::discard_recovered_problem(context.adb, name, recovered.folder);
}

// Here the discard has to be refused: a recording with a file the recovery does not know must stay
// on the card. The fixture is therefore still there afterwards, and this body removes it through
// the ownership proof.
void unknown_kept(Context& context, const std::string& name, const e2::RecordingInspection& inspection) {
    const auto recovered = recover(context, inspection, "manual-review-required");
    bool deleted = false;
    try {
        e2::discard_recovered_problem(context.adb, name, recovered.folder);
        deleted = true;
    } catch (const ImportCancelled&) {
        // Handled ahead of ImportFailure so that a cancellation ends the scenario and is not
        // counted as the expected refusal.
        throw;
    } catch (const ImportFailure&) {  // refused, as it must be
    }
    // Thrown outside the try block, because inside it the ImportFailure handler would swallow it
    // and a deletion that should have been refused would pass.
    if (deleted) throw ImportFailure(UNKNOWN_DELETED_MESSAGE);
    // The staging folder is left out because install_fixture has already renamed it to the final
    // name.
    remove_owned_fixture(context.adb, name, false);
}

// Imports twice: first through a bridge that breaks a pull, where nothing may appear at the
// destination, then through the plain bridge. The second import has to succeed, since the discard
// at the end is given the finished local copy.
void interrupted_import(Context& context, const std::string& name, const e2::RecordingInspection&) {
    const auto identity = e2::describe(context.adb, name, DEBUG_SITE_ID);
    if (!identity) throw ImportFailure(FIXTURE_UNDESCRIBED_MESSAGE);
    const fs::path destination = context.results / identity->unit_id;
    auto failing = FailOnce::on_pull(context.adb, "Camera1/video.mp4");
    bool interrupted = false;
    try {
        e2::import_recording(failing, *identity, context.results, context.results, {});
    } catch (const ImportFailure& failure) {
        // Both conditions are needed. A real bridge failure, before or after the injected one,
        // carries another message and is passed on, so it cannot pass for the planned
        // interruption.
        if (!failing.failed() || failure.message() != INJECTED_PULL_MESSAGE) throw;
        interrupted = true;
    }
    if (!interrupted) throw ImportFailure(IMPORT_UNDETECTED_MESSAGE);
    // This has to be checked before the second import, which fills the same destination.
    if (platform::exists_or_link(destination)) throw ImportFailure(IMPORT_PUBLISHED_MESSAGE);
    e2::import_recording(context.adb, *identity, context.results, context.results, {});
    e2::discard_imported_recording(context.adb, name, identity->unit_id, DEBUG_SITE_ID, destination);
}

// Cuts a deletion through the failing bridge, then finishes it through the plain one. Sizes and
// checksums are read first, while the recording is still whole, and are what the deletion is given
// to verify against.
void interrupted_delete(Context& context, const std::string& name, const e2::RecordingInspection&) {
    const auto sizes = e2::sizes(context.adb, name);
    const auto hashes = e2::checksums(context.adb, name);
    auto failing = FailOnce::on_removal(context.adb, 3);
    bool interrupted = false;
    try {
        e2::detail::delete_verified_recording(failing, name, sizes, hashes, e2::DISCARD_PREFIX);
    } catch (const ImportFailure& failure) {
        if (!failing.failed() || failure.message() != INJECTED_REMOVAL_MESSAGE) throw;
        interrupted = true;
    }
    if (!interrupted) throw ImportFailure(DELETE_UNDETECTED_MESSAGE);
    // Exactly one deletion must be resumed. exercise_faults starts no scenario while the card
    // lists pending paths, so a count of 0 means the cut left nothing that could be resumed as
    // ours.
    if (e2::finish_pending_deletions(context.adb, {}, {}, own_deletions(context.adb)) != 1)
        throw ImportFailure(RESUME_MESSAGE);
}

// Built once, on the first call. The order is the order of the run and also decides the second at
// which each scenario starts looking for a free name.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> list = {
        {"missing", FixtureVariant::missing, recovered_then_discarded},
        {"empty", FixtureVariant::empty, recovered_then_discarded},
        {"unknown", FixtureVariant::unknown, unknown_kept},
        {"interrupted-import", FixtureVariant::complete, interrupted_import},
        {"interrupted-delete", FixtureVariant::complete, interrupted_delete},
    };
    return list;
}

// Finishes the debugger's own unfinished deletions and removes its own test recordings and staging folders
// left by a cut run. Adds a check only when something of ours was found. Folders with a test name that do not
// prove themselves ours stay untouched; the name choice skips them.
void clean_leftovers(AdbBridge& adb, Report& report, const ProgressSink& progress) {
    // A set, because a cut run can leave both folders of one recording: "20990101_000003" and
    // ".merovane-debugger-20990101_000003" both reduce to the first name, which is then handled
    // once.
    std::set<std::string> names;
    for (const auto& entry : text::split_lines(adb.shell(e2::commands::list_card()))) {
        std::string_view name = entry;
        if (name.starts_with(TEST_STAGING_PREFIX)) name.remove_prefix(TEST_STAGING_PREFIX.size());
        if (name.starts_with(TEST_NAME_PREFIX) && e2::is_recording_name(name)) names.emplace(name);
    }
    Json cleaned = Json::array();
    std::optional<std::string> failure;
    int resumed = 0;
    try {
        // Deletions are finished before folders are looked at. A recording that this step removes
        // has no marker left to read, so the loop below passes over it and it counts only as
        // resumed.
        resumed = e2::finish_pending_deletions(adb, {}, {}, own_deletions(adb));
        for (const auto& name : names) {
            try {
                if (remove_owned_fixture(adb, name, true)) cleaned.push_back(name);
            } catch (const ImportFailure& refusal) {
                const std::string message = refusal.message();
                // Only the two ownership refusals are tolerated, and the loop goes on to the next
                // name. A failed removal or a bridge failure ends the cleaning.
                if (message != NOT_OWNED_MESSAGE && message != FOREIGN_FILES_MESSAGE) throw;
            }
        }
    } catch (const ImportFailure& error) {
        // The failure is kept and becomes a failed check, together with the names cleaned before
        // it, and does not end the run here.
        failure = error.message();
    }
    if (!failure && resumed == 0 && cleaned.empty()) return;
    run_check(report, progress, LEFTOVER_CHECK, "", [&] {
        return Check{"", failure ? "failed" : "passed", failure.value_or(LEFTOVER_MESSAGE),
                     Json{{"recordings", cleaned}, {"resumed_deletions", resumed}}};
    });
}

// Finishes an owned deletion first, then removes whatever is left in the final and staging
// folders. A failure here is added as a separate check, such as "missing-cleanup", so the
// scenario's own result stays and the next scenario can run.
void clean_up_after(AdbBridge& adb, Report& report, const std::string& scenario, const std::string& name) {
    try {
        if (!pending_paths(adb).empty()) e2::finish_pending_deletions(adb, {}, {}, own_deletions(adb));
        remove_owned_fixture(adb, name, true);
    } catch (const ImportFailure& failure) {
        report.checks.push_back(Check{scenario + "-cleanup", "failed", failure.message(), Json::object()});
    }
}

}  // namespace

// Passes three gates in order: card health, leftovers, pending deletions. A blocked gate adds a
// check and returns without creating test data. Failures in unused_name or install_fixture happen
// outside the check and go to the caller, ending the remaining scenarios.
void exercise_faults(AdbBridge& adb, Report& report, const ProgressSink& progress) {
    const auto health = e2::storage_health(adb);
    if (!health.safe_to_delete()) {
        run_check(report, progress, BLOCKED_CHECK, "", [&] {
            return Check{"", "blocked", health.message, Json{{"code", health.code}}};
        });
        return;
    }
    clean_leftovers(adb, report, progress);
    // Read after the cleaning, so what is still listed is either not ours or could not be
    // finished.
    if (const auto paths = pending_paths(adb); !paths.empty()) {
        run_check(report, progress, BLOCKED_CHECK, "", [&] {
            Json listed = Json::array();
            for (const auto& path : paths) listed.push_back(path);
            return Check{"", "blocked", PENDING_BLOCK_MESSAGE, Json{{"paths", listed}}};
        });
        return;
    }

    // Lives until the function returns, so the local copies of every scenario are removed
    // together, also when an exception leaves the loop.
    TemporaryFolder results("merovane-e2-debugger-results");
    int offset = 0;
    for (const auto& scenario : scenarios()) {
        // Each scenario starts its search one second later: the first at 20990101_000000, the
        // fifth at 20990101_000004.
        const std::string name = unused_name(adb, offset++);
        install_fixture(adb, name, scenario.variant);
        Context context{adb, report, health, results.path()};
        bool failed = false;
        run_check(report, progress, scenario.name, name, [&] {
            // Turning failures into a failed check here lets the following scenarios run. The
            // second handler also takes filesystem errors, which derive from std::system_error.
            try {
                const auto inspection = e2::inspect_recording(adb, name);
                scenario.body(context, name, inspection);
                return Check{"", "passed", PASSED_MESSAGE, Json::object()};
            } catch (const ImportFailure& failure) {
                failed = true;
                return Check{"", "failed", failure.message(), Json::object()};
            } catch (const std::system_error&) {
                failed = true;
                return Check{"", "failed", PC_ERROR_MESSAGE, Json::object()};
            }
        });
        // A passed body has already removed its recording, so only a failed one needs this.
        if (failed) clean_up_after(adb, report, scenario.name, name);
    }
}

}  // namespace merovane::diagnostics
