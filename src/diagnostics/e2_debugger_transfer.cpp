// The read-only transfer test on the smallest complete real recording: an import cut by an injected pull
// failure must publish nothing, a second import must succeed and a third must find the copy already there,
// and the device copy must read the same SHA-256 values before and after. Only pulls and reads reach the
// device.
#include <filesystem>
#include <system_error>

#include "diagnostics/e2_debugger.h"
#include "diagnostics/e2_debugger_fixture.h"
#include "diagnostics/e2_debugger_messages.h"
#include "diagnostics/fail_once.h"
#include "e2/usb_import.h"
#include "e2/usb_recording.h"
#include "platform/fs.h"

namespace merovane::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr const char* CHECK = "real-recording-transfer";
constexpr const char* NO_COMPLETE_MESSAGE = "完成した実録画がありません。";
constexpr const char* UNDETECTED_MESSAGE = "実録画の転送中断を検出できませんでした。";
constexpr const char* PUBLISHED_MESSAGE = "中断した実録画が完成済みとして公開されました。";
constexpr const char* REIMPORT_MESSAGE = "実録画を再接続後に取り込めませんでした。";
constexpr const char* DUPLICATE_MESSAGE = "同じ実録画の重複取込を検出できませんでした。";
constexpr const char* CHANGED_MESSAGE = "読取試験中にE2上の実録画が変化しました。";
constexpr const char* PASSED_MESSAGE = "実録画の転送中断、再取込、重複取込、E2原本不変を確認しました。";
constexpr const char* NO_LONGER_COMPLETE_MESSAGE =
    "読取試験に選んだ実録画が完成状態ではなくなりました。録画の状態を確認してください。";

// The complete recording with the smallest total size (the smaller name on equal sizes), if any.
std::optional<std::string> smallest_complete(AdbBridge& adb) {
    std::optional<std::pair<std::int64_t, std::string>> best;
    for (const auto& name : e2::clip_names(adb)) {
        const auto inspection = e2::inspect_recording(adb, name);
        if (!inspection.complete()) continue;
        std::int64_t bytes = 0;
        for (const auto& [file, size] : inspection.sizes) bytes += size;
        // Pairs compare by size first and by name on a tie: with (500, "b") held, (500, "a")
        // replaces it and (600, "a") does not.
        if (!best || std::make_pair(bytes, name) < *best) best = std::make_pair(bytes, name);
    }
    if (!best) return std::nullopt;
    return best->second;
}

// Each step that does not hold throws ImportFailure with its own message, which the caller turns
// into a "failed" entry; a Check is returned only when all steps held.
Check transfer(AdbBridge& adb, const std::string& name) {
    // Read before the first import, so that the comparison at the end spans all three.
    const auto before = e2::checksums(adb, name);
    const auto identity = e2::describe(adb, name, DEBUG_SITE_ID);
    // The recording was chosen earlier and may have changed on the device since then.
    if (!identity) throw ImportFailure(NO_LONGER_COMPLETE_MESSAGE);

    TemporaryFolder temporary("merovane-e2-real-transfer");
    const fs::path output = temporary.path() / "recordings";
    const fs::path staging = temporary.path() / "staging";
    fs::create_directories(output);
    fs::create_directories(staging);
    const fs::path destination = output / identity->unit_id;

    auto failing = FailOnce::on_pull(adb, "Camera1/video.mp4");
    bool interrupted = false;
    try {
        e2::import_recording(failing, *identity, output, staging, {});
    } catch (const ImportFailure& failure) {
        // Only the injected failure counts as the expected interruption. A real failure, before or
        // after the injection, is passed on and fails the check with its own message.
        if (!failing.failed() || failure.message() != INJECTED_PULL_MESSAGE) throw;
        interrupted = true;
    }
    if (!interrupted) throw ImportFailure(UNDETECTED_MESSAGE);
    // This has to come before the next import, which is expected to create that very folder.
    if (platform::exists_or_link(destination)) throw ImportFailure(PUBLISHED_MESSAGE);
    // Goes to the real bridge but keeps the same folders, so whatever the interrupted attempt left
    // in staging must not prevent a full import.
    if (e2::import_recording(adb, *identity, output, staging, {}) != ImportResult::imported)
        throw ImportFailure(REIMPORT_MESSAGE);
    // The arguments are the same as before; only the copy just imported can make the result
    // "existing".
    if (e2::import_recording(adb, *identity, output, staging, {}) != ImportResult::existing)
        throw ImportFailure(DUPLICATE_MESSAGE);
    // The whole result is compared, so a file that appeared or vanished counts as a change just
    // like a different hash.
    if (e2::checksums(adb, name) != before) throw ImportFailure(CHANGED_MESSAGE);

    std::int64_t bytes = 0;
    for (const auto& [file, size] : e2::sizes(adb, name)) bytes += size;
    Json sha256 = Json::object();
    for (const auto& [file, value] : before) sha256[file] = value;
    // The sound file's size comes from the imported copy on the PC, not from the device. If that
    // file is missing, file_size throws and the check ends as a PC error instead of passing.
    return Check{
        "", "passed", PASSED_MESSAGE,
        Json{{"recording_name", name},
             {"unit_id", identity->unit_id},
             {"files", static_cast<std::int64_t>(before.size())},
             {"bytes", bytes},
             {"audio_bytes", static_cast<std::int64_t>(fs::file_size(destination / "Audio" / "audio.mp4"))},
             {"sha256", sha256}}};
}

}  // namespace

void exercise_read_only_transfer(AdbBridge& adb, Report& report, const ProgressSink& progress) {
    std::optional<std::string> chosen;
    // The choice is made before run_check because the start line already names the recording. A
    // failure is kept until the body runs, so that it still becomes an entry of this check.
    std::optional<std::string> choice_failure;
    try {
        chosen = smallest_complete(adb);
    } catch (const ImportFailure& failure) {
        choice_failure = failure.message();
    }
    run_check(report, progress, CHECK, chosen.value_or(""), [&]() -> Check {
        if (choice_failure) return Check{"", "failed", *choice_failure, Json::object()};
        // No complete recording means that nothing could be tested; the entry is "blocked", and
        // the report as a whole does not pass.
        if (!chosen) return Check{"", "blocked", NO_COMPLETE_MESSAGE, Json::object()};
        const Json details{{"recording_name", *chosen}};
        try {
            // Exceptions other than the two kinds caught below leave through run_check, which logs
            // the interruption and adds no entry.
            return transfer(adb, *chosen);
        } catch (const ImportFailure& failure) {
            return Check{"", "failed", failure.message(), details};
        } catch (const std::system_error&) {  // the PC's own file errors: the system's text names local paths
            return Check{"", "failed", PC_ERROR_MESSAGE, details};
        }
    });
}

}  // namespace merovane::diagnostics
