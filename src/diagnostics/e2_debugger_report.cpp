/*
 * Times each check, gathers the results in a report and renders it as JSON for standard output or
 * a file. run_check adds entries in call order, and report_text works out the overall verdict from
 * whatever entries exist at that moment, so a report is written after its last check. Filesystem
 * exceptions and a bad file stream both end as the same ImportFailure.
 */
#include "diagnostics/e2_debugger_report.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "core/errors.h"
#include "core/iso_time.h"
#include "platform/env.h"
#include "platform/unicode.h"

namespace merovane::diagnostics {

namespace fs = std::filesystem;

namespace {

// Only a bare "~" or one followed by a separator is replaced: "~/out/r.json" loses its first two
// characters and becomes home / "out/r.json", while "~other/r.json" comes back unchanged.
fs::path expand_user(const fs::path& path) {
    const std::string text = platform::path_to_utf8(path);
    if (text == "~") return platform::home_directory();
    if (text.starts_with("~/") || text.starts_with("~\\"))
        return platform::home_directory() / fs::u8path(text.substr(2));
    return path;
}

std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(elapsed).count());
    return text;
}

}  // namespace

bool Report::passed() const {
    for (const auto& check : checks) {
        // Anything but these two statuses fails the whole report, so a single "blocked" check does
        // too.
        if (check.status != "passed" && check.status != "observed") return false;
    }
    return true;
}

std::string utc_now_text() {
    // Flooring drops the fraction, so 12:00:00.9 is written as 12:00:00 and never as a second that
    // has not begun.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto parts = iso_time::utc_parts(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
    if (!parts) throw std::logic_error("the system clock is outside the calendar");
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts->year, parts->month, parts->day,
                  parts->hour, parts->minute, parts->second);
    return text;
}

std::string report_text(const Report& report) {
    Json checks = Json::array();
    for (const auto& check : report.checks) {
        checks.push_back(Json{{"name", check.name},
                              {"status", check.status},
                              {"message", check.message},
                              {"details", check.details}});
    }
    const Json document{{"schema", report.schema},
                        {"created_at", report.created_at},
                        {"device_serial", report.device_serial},
                        {"checks", checks},
                        {"passed", report.passed()}};
    return json_text::pretty_sorted(document, true);
}

std::optional<fs::path> write_report(const Report& report, const std::optional<fs::path>& output) {
    const std::string text = report_text(report);
    if (!output) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return std::nullopt;
    }
    try {
        const fs::path path = fs::absolute(expand_user(*output));
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        // Binary mode keeps Windows from turning each line feed into CR LF, which would change the
        // report's exact bytes.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.close();
        // The stream does not throw by default; a failed open, write or final flush only sets its
        // state. Testing after close covers all three.
        if (!file) throw ImportFailure(REPORT_UNWRITABLE_MESSAGE);
        return path;
    } catch (const fs::filesystem_error&) {
        throw ImportFailure(REPORT_UNWRITABLE_MESSAGE);
    }
}

void run_check(Report& report, const ProgressSink& progress, const std::string& name,
               const std::string& recording, const std::function<Check()>& body) {
    const std::string subject = recording.empty() ? name : name + "（録画 " + recording + "）";
    if (progress) progress("開始: " + subject);
    // A steady clock keeps the elapsed time right when the system time is adjusted during a check.
    const auto started = std::chrono::steady_clock::now();
    try {
        Check check = body();
        // Bodies may leave the name empty, since it is always set here.
        check.name = name;
        if (progress) {
            progress("終了: " + subject + " → " + check.status + "（" +
                     seconds_text(std::chrono::steady_clock::now() - started) + "秒）");
        }
        report.checks.push_back(std::move(check));
    } catch (...) {
        // An escaping exception adds no entry to the report; only this progress line tells that
        // the check had started.
        if (progress) {
            progress("中断: " + subject + "（" + seconds_text(std::chrono::steady_clock::now() - started) +
                     "秒）");
        }
        throw;
    }
}

}  // namespace merovane::diagnostics
