/*
 * Copies a damaged recording from the device into its problem folder, and later deletes the device
 * copy once that folder is proven to match it. Recovery hashes the files on the device, pulls them
 * one by one, then inspects and hashes the device again before it records success. The report
 * links the two operations: discard accepts only one marked "recovered-partial" and complete, and
 * compares its entries with fresh device hashes and with the local files. Both operations bracket
 * their work with device reads, so a recording that changes meanwhile is not taken as verified.
 */
#include "e2/recovery.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "core/checksum.h"
#include "core/size_total.h"
#include "e2/deletion.h"
#include "e2/e2_recording.h"
#include "e2/problem_folder.h"
#include "platform/fs.h"
#include "storage/settings.h"

namespace merovane::e2 {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t SPACE_MARGIN = 268435456;  // 256 MiB
// Upper limit handed to the strict reader when discard loads the report.
constexpr std::size_t MAX_REPORT_BYTES = 1024 * 1024;

std::string now_utc_second() {
    // Floored to whole seconds first, so the time of day below has no fractional part.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(now - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

Json text_array(const std::vector<std::string>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(value);
    return array;
}

// True when the path exists as a regular file (not a link) of `size` bytes hashing to `sha256`.
bool holds(const fs::path& path, std::int64_t size, const std::string& sha256, const CancelEvent* cancel) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) return false;
    // The size is compared first so that a file of the wrong length is rejected without being read
    // and hashed.
    if (static_cast<std::int64_t>(fs::file_size(path)) != size) return false;
    return checksum(path, cancel) == sha256;
}

// No path from the file up to the problem folder itself may be a link.
void refuse_links_up_to(const fs::path& file, const fs::path& folder) {
    // Climbs through the parents and stops after testing the folder itself. The second stop
    // condition covers a file outside the folder: at the filesystem root the parent equals the
    // path, which would otherwise loop forever.
    for (fs::path path = file;; path = path.parent_path()) {
        if (platform::is_link(path)) throw ImportFailure(UNSAFE_FOLDER_MESSAGE);
        if (path == folder || path == path.parent_path()) return;
    }
}

// Pulls one device file into place through a ".partial" name, verified before the publishing rename.
void recover_file(AdbBridge& adb, const std::string& remote, const fs::path& folder, const std::string& file,
                  std::int64_t size, const std::string& sha256) {
    const CancelEvent* cancel = adb.cancel_event();
    check_cancelled(cancel);
    const fs::path target = folder / fs::path(file);
    const fs::path parent = target.parent_path();
    // A top-level file such as id.txt needs no subfolder. For Camera0/video.mp4 the single level
    // Camera0 is created when absent.
    if (parent != folder) {
        if (platform::is_link(parent)) throw ImportFailure(UNSAFE_FOLDER_MESSAGE);
        if (!fs::exists(fs::symlink_status(parent))) platform::create_directory(parent, 0700);
    }
    // The suffix is added to the full name, giving Camera0/video.mp4.partial in the same folder as
    // the target, so publishing is a rename within one directory.
    const fs::path partial = fs::path(target.string() + ".partial");
    refuse_links_up_to(target, folder);
    refuse_links_up_to(partial, folder);
    if (holds(target, size, sha256, cancel)) return;  // an earlier recovery already holds it
    // A leftover from a stopped pull is deleted and fetched from the start, but only if it is a
    // regular file; anything else under that name stops the recovery.
    if (platform::exists_or_link(partial)) {
        if (platform::is_link(partial) || !fs::is_regular_file(fs::symlink_status(partial))) {
            throw ImportFailure(UNSAFE_FOLDER_MESSAGE);
        }
        fs::remove(partial);
    }
    adb.pull(remote + "/" + file, partial);
    // The expected hash was computed on the device before the copy, so this catches both a damaged
    // transfer and a file that changed in between.
    if (platform::is_link(partial) || !holds(partial, size, sha256, cancel)) {
        throw ImportFailure(PULLED_MISMATCH_MESSAGE);
    }
    // Data is synced before the rename and the directory after it, so the final name does not
    // appear on disk ahead of its content.
    platform::File::open_read(partial).sync();
    platform::atomic_rename(partial, target);
    platform::sync_directory(target.parent_path());
}

void fill_interrupted(Json& report, const std::string& message) {
    report["result"] = "recovery-interrupted";
    report["error"] = message;
}

}  // namespace

ProblemRecovery recover_problem_recording(AdbBridge& adb, const RecordingInspection& inspection,
                                          std::string_view device_serial, std::string_view site_id,
                                          const StorageHealth& health, const std::optional<fs::path>& base) {
    const fs::path root = base ? *base : detail::default_troubleshooting_root();
    const fs::path folder = detail::problem_directory(root, site_id, device_serial, inspection.name);

    Json report = Json::object();
    report["schema"] = std::string(DIAGNOSTIC_SCHEMA);
    report["recording_name"] = inspection.name;
    report["device_serial"] = std::string(device_serial);
    report["detected_at"] = now_utc_second();
    report["storage"] = {
        {"code", health.code}, {"message", health.message}, {"details", text_array(health.details)}};
    report["missing"] = text_array(inspection.missing);
    report["empty"] = text_array(inspection.empty);
    report["unexpected"] = text_array(inspection.unexpected);
    report["links"] = text_array(inspection.links);
    report["files"] = Json::object();
    // Set to true only at the very end, so a report written from an early exit says the recovery
    // is incomplete and lists no files.
    report["recovery_complete"] = false;

    std::map<std::string, std::string> before;
    try {
        const std::string remote = detail::remote(inspection.name);
        // Taken before the first pull; these hashes are the reference for the local copies and for
        // the second device read below.
        before = checksums(adb, inspection.name, inspection.files);
        const std::uint64_t total = size_total(inspection.sizes);
        // The sum saturates instead of wrapping, so a huge total cannot pass as a small one. Files
        // already recovered earlier are counted too.
        if (platform::free_space(folder) < add_saturating(total, SPACE_MARGIN))
            throw ImportFailure(PROBLEM_SPACE_MESSAGE);
        for (const auto& file : inspection.files) {
            recover_file(adb, remote, folder, file, inspection.sizes.at(file), before.at(file));
        }
        const auto after = inspect_recording(adb, inspection.name);
        // Compares the whole inspection as well as the hashes, so a file that was added or removed
        // during the copy also counts as a change.
        if (after != inspection || checksums(adb, inspection.name, after.files) != before) {
            throw ImportFailure(RECOVERY_CHANGED_MESSAGE);
        }
    } catch (const ImportFailure& failure) {  // a cancellation included: the caller notices it next
        // Files published before the interruption stay in the folder, and a later run reuses those
        // that still match.
        fill_interrupted(report, failure.message());
        detail::write_problem_report(folder, report);
        return {folder, report};
    } catch (const std::system_error& failure) {  // filesystem_error derives from it
        fill_interrupted(report, failure.what());
        detail::write_problem_report(folder, report);
        return {folder, report};
    }

    Json files = Json::object();
    for (const auto& file : inspection.files) {
        files[file] = {{"size", inspection.sizes.at(file)}, {"sha256", before.at(file)}};
    }
    report["files"] = std::move(files);
    // Discard requires "recovered-partial", so a recording that needs manual review cannot be
    // deleted through it.
    report["result"] = inspection.recoverable() ? "recovered-partial" : "manual-review-required";
    report["recovery_complete"] = true;
    // If the final report cannot be written, one more attempt records the interruption. An error
    // from that second attempt is not caught here and reaches the caller.
    try {
        detail::write_problem_report(folder, report);
    } catch (const ImportFailure& failure) {
        fill_interrupted(report, failure.message());
        detail::write_problem_report(folder, report);
    } catch (const std::system_error& failure) {
        fill_interrupted(report, failure.what());
        detail::write_problem_report(folder, report);
    }
    return {folder, report};
}

std::string discard_recovered_problem(AdbBridge& adb, std::string_view name, const fs::path& problem_folder) {
    const auto health = storage_health(adb);
    // Checked before anything else, so an unhealthy storage state ends the discard without reading
    // the report.
    if (!health.safe_to_delete()) throw ImportFailure(health.message);

    const fs::path report_path = problem_folder / std::string(REPORT_NAME);
    Json report;
    try {
        if (has_unsafe_link(report_path)) {
            throw ImportFailure(REPORT_UNUSABLE_MESSAGE);
        }
        report = json_text::read_file_strict(report_path, MAX_REPORT_BYTES);
    } catch (const json_text::ParseError&) {
        // A report that cannot be parsed or read is treated like a link in its path: the discard
        // stops and the device copy stays.
        throw ImportFailure(REPORT_UNUSABLE_MESSAGE);
    } catch (const fs::filesystem_error&) {
        throw ImportFailure(REPORT_UNUSABLE_MESSAGE);
    }
    if (!report.is_object() || !report.contains("files")) throw ImportFailure(REPORT_UNUSABLE_MESSAGE);
    // A missing member or one of another type counts as a mismatch instead of raising a JSON
    // error.
    const auto is_text = [&](const char* key, std::string_view expected) {
        const auto found = report.find(key);
        return found != report.end() && found->is_string() && found->get<std::string>() == expected;
    };
    const auto empty_or_absent = [&](const char* key) {
        const auto found = report.find(key);
        return found == report.end() || (found->is_array() && found->empty());
    };
    const auto complete = report.find("recovery_complete");
    const Json& files = report["files"];
    bool native_keys = files.is_object();
    // The keys are later joined to the problem folder as paths, so only names from the fixed
    // native list are accepted. An empty object passes here and is left to the comparison with the
    // device's files.
    if (native_keys) {
        for (const auto& [file, entry] : files.items()) {
            native_keys = native_keys &&
                          std::find(NATIVE_FILES.begin(), NATIVE_FILES.end(), file) != NATIVE_FILES.end();
        }
    }
    // Type tests come before the value is read, and the short circuit keeps a missing or
    // non-boolean recovery_complete from being dereferenced.
    if (!is_text("schema", DIAGNOSTIC_SCHEMA) || !is_text("recording_name", name) ||
        !is_text("result", "recovered-partial") || complete == report.end() || !complete->is_boolean() ||
        !complete->get<bool>() || !empty_or_absent("unexpected") || !empty_or_absent("links") ||
        !native_keys) {
        throw ImportFailure(REPORT_UNUSABLE_MESSAGE);
    }

    const auto inspection = inspect_recording(adb, name);
    std::set<std::string> present(inspection.files.begin(), inspection.files.end());
    std::set<std::string> recovered;
    for (const auto& [file, entry] : files.items()) recovered.insert(file);
    // Compared as sets, so order does not matter. A file that is new on the device, or gone from
    // it, since the report stops the discard.
    if (!inspection.recoverable() || present != recovered)
        throw ImportFailure(CHANGED_SINCE_DIAGNOSIS_MESSAGE);
    const auto hashes = checksums(adb, name, inspection.files);

    const CancelEvent* cancel = adb.cancel_event();
    for (const auto& file : inspection.files) {
        // The lookup cannot miss, because the device's file names were just found equal to the
        // report's keys.
        const Json& entry = files.at(file);
        const std::int64_t size = inspection.sizes.at(file);
        const std::string& sha256 = hashes.at(file);
        // Three sources have to agree on size and hash: the report, the device now, and the local
        // file. The tests run from cheap to costly, so the local file is hashed only once the
        // report's entry matches.
        bool same = entry.is_object() && entry.contains("size") && entry["size"].is_number_integer() &&
                    !entry["size"].is_boolean() && entry["size"].get<std::int64_t>() == size &&
                    entry.contains("sha256") && entry["sha256"].is_string() &&
                    entry["sha256"].get<std::string>() == sha256;
        // The whole path is link-tested: a linked subfolder ("Camera0" leading elsewhere) would otherwise
        // let bytes outside the diagnostic copy stand in for it.
        const fs::path local = problem_folder / fs::path(file);
        same = same && !has_unsafe_link(local) && holds(local, size, sha256, cancel);
        if (!same) throw ImportFailure(COPY_DIFFERS_MESSAGE);
    }
    // Hashing the local copies takes time, so the device is read once more; a change during the
    // comparison would make the result above worthless.
    if (inspect_recording(adb, name) != inspection || checksums(adb, name, inspection.files) != hashes) {
        throw ImportFailure(PROBLEM_CHANGED_MESSAGE);
    }
    // Hands over the sizes and hashes that were just confirmed, so the deletion is tied to this
    // exact content.
    return detail::delete_verified_recording(adb, name, inspection.sizes, hashes, REJECT_PREFIX);
}

}  // namespace merovane::e2
