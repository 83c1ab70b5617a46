// Connecting to the E2 and the inspection checks.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "diagnostics/e2_debugger.h"
#include "diagnostics/e2_debugger_fixture.h"
#include "e2/debugger_commands.h"
#include "e2/usb_device.h"
#include "e2/usb_recording.h"

namespace merovane::diagnostics {

namespace {

// Starting from Json::array() keeps an empty list an array in the report, so a reader finds the
// same type whether or not there are entries.
Json text_array(const std::vector<std::string>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(value);
    return array;
}

// For checks that only record raw device output: the status is "observed", neither passed nor
// failed. The first field stays empty here because the check's name is given to run_check instead.
Check observed(const char* message, const std::string& raw) {
    return Check{"", "observed", message, Json{{"raw", raw}}};
}

// One object per listed recording, and the calibration triple of each complete one.
struct RecordingsSeen {
    Json objects = Json::array();
    std::size_t complete = 0;
    std::vector<std::string> complete_names;
};

// Inspects each listed recording once and keeps both the report objects and the names of the
// complete ones, so the calibration check needs no second inspection.
RecordingsSeen look_at_recordings(AdbBridge& adb) {
    RecordingsSeen seen;
    for (const auto& name : e2::clip_names(adb)) {
        const auto inspection = e2::inspect_recording(adb, name);
        std::int64_t bytes = 0;
        for (const auto& [file, size] : inspection.sizes) bytes += size;
        seen.objects.push_back(Json{{"name", name},
                                    {"complete", inspection.complete()},
                                    {"missing", text_array(inspection.missing)},
                                    {"empty", text_array(inspection.empty)},
                                    {"unexpected", text_array(inspection.unexpected)},
                                    {"links", text_array(inspection.links)},
                                    {"bytes", bytes}});
        // An incomplete recording still gets its object above, but is kept out of the calibration
        // comparison, which needs all three calibration files.
        if (inspection.complete()) {
            ++seen.complete;
            seen.complete_names.push_back(name);
        }
    }
    return seen;
}

}  // namespace

Connection connect(const std::optional<std::filesystem::path>& adb_path, int wait_seconds) {
    // A steady clock keeps the wait right even if the PC's clock is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(wait_seconds, 0));
    for (;;) {
        // Outside the try block, so a failure to find the client leaves at once instead of being
        // retried until the deadline.
        const std::filesystem::path executable = find_adb(adb_path);
        try {
            auto adb = std::make_unique<Adb>(executable);
            std::string serial = adb->connect();
            // Thrown inside the try block so that a wrong device is retried like a failed
            // connection; the right one may be plugged in before the deadline.
            if (!e2::probe(*adb)) throw ImportFailure(NOT_E2_MESSAGE);
            return Connection{std::move(adb), std::move(serial)};
        } catch (const ImportFailure&) {
            // Tested only after an attempt, so a wait of 0 still tries once. With a wait of 3 and
            // attempts that fail instantly, tries start at about 0, 1, 2 and 3 seconds, and the
            // fourth failure is rethrown unchanged.
            if (std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

Report inspect_device(AdbBridge& adb, const std::string& serial, const ProgressSink& progress) {
    namespace commands = e2::debugger_commands;
    Report report;
    report.created_at = utc_now_text();
    report.device_serial = serial;

    run_check(report, progress, "sd-storage", "", [&] {
        const auto health = e2::storage_health(adb);
        return Check{"", health.code == "ok" ? "passed" : "failed", health.message,
                     Json{{"code", health.code}, {"kernel_messages", text_array(health.details)}}};
    });
    run_check(report, progress, "device-identity", "",
              [&] { return observed("E2の起動状態を取得しました。", adb.shell(commands::identity())); });
    run_check(report, progress, "processes", "", [&] {
        return observed("撮影・USB関連プロセスを取得しました。", adb.shell(commands::processes()));
    });
    run_check(report, progress, "startup-files", "", [&] {
        return observed("実機で使われる起動ファイルを照合用に記録しました。",
                        adb.shell(commands::startup_files()));
    });

    // Declared outside the lambdas because the recordings check fills it and the calibration check
    // reads it; their order must stay.
    RecordingsSeen seen;
    run_check(report, progress, "recordings", "", [&] {
        seen = look_at_recordings(adb);
        const std::size_t total = seen.objects.size();
        // With 5 listed and 4 complete this fails; an empty card passes, as 0 equals 0.
        return Check{"", seen.complete == total ? "passed" : "failed",
                     "録画" + std::to_string(total) + "件中" + std::to_string(seen.complete) +
                         "件が14ファイル揃っています。",
                     Json{{"recordings", seen.objects}}};
    });
    run_check(report, progress, "calibration", "", [&] {
        Json hashes = Json::object();
        // Holds each distinct triple once. Hashes are pushed in the fixed order of the file list,
        // so equal triples mean equal files: three recordings of which one differs in its IMU hash
        // leave two entries, and the check fails.
        std::set<std::vector<std::string>> triples;
        const std::vector<std::string> files(CALIBRATION_FILES.begin(), CALIBRATION_FILES.end());
        for (const auto& name : seen.complete_names) {
            const auto values = e2::checksums(adb, name, files);
            std::vector<std::string> triple;
            Json entry = Json::object();
            for (const auto& file : files) {
                // A missing checksum raises here rather than entering the comparison as an empty
                // value.
                triple.push_back(values.at(file));
                entry[file] = values.at(file);
            }
            triples.insert(triple);
            hashes[name] = entry;
        }
        // No complete recording gives 0 triples and a single one gives 1; both pass, as there is
        // nothing to disagree with.
        const bool same = triples.size() <= 1;
        return Check{"", same ? "passed" : "failed",
                     same ? "完成録画間のカメラ・IMU校正値は一致しています。"
                          : "完成録画間でカメラまたはIMU校正値が変わっています。",
                     Json{{"recording_hashes", hashes}}};
    });
    run_check(report, progress, "pending-deletions", "", [&] {
        const auto paths = pending_paths(adb);
        return Check{"", paths.empty() ? "passed" : "failed",
                     paths.empty() ? "途中の削除処理はありません。" : "再開待ちの削除処理があります。",
                     Json{{"paths", text_array(paths)}}};
    });
    return report;
}

}  // namespace merovane::diagnostics
