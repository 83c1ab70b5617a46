// The field debugger's report: one entry per check in the order the checks ran, and its exact bytes
// (two-space indentation, keys sorted by code point at every level, non-ASCII characters as themselves, one
// final line feed) so that reports of two runs or two sites compare line by line. Also the progress lines a
// technician watches on standard error while the checks run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace merovane::diagnostics {

inline constexpr const char* REPORT_SCHEMA = "merovane.e2.debug.v1";
inline constexpr const char* REPORT_UNWRITABLE_MESSAGE =
    "診断結果を保存できません。保存先を確認してください。";

// One report entry; `status` is "passed", "failed", "observed" or "blocked".
struct Check {
    std::string name;
    std::string status;
    std::string message;
    Json details = Json::object();
};

struct Report {
    std::string schema = REPORT_SCHEMA;
    std::string created_at;  // YYYY-MM-DDTHH:MM:SSZ, when the report was started
    std::string device_serial;
    std::vector<Check> checks;

    // True when every check passed or was only observed; an empty report passes.
    bool passed() const;
};

// The current UTC second as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_now_text();

// The report's exact text.
std::string report_text(const Report& report);

// Without `output`, prints the text to standard output and gives nothing. With it ("~" expanded, made
// absolute), creates the parent folders, writes the text and gives the absolute path. Raises
// ImportFailure(REPORT_UNWRITABLE_MESSAGE) when the file cannot be written.
std::optional<std::filesystem::path> write_report(const Report& report,
                                                  const std::optional<std::filesystem::path>& output);

// Receives finished Japanese progress lines.
using ProgressSink = std::function<void(const std::string&)>;

// Runs one check between a start line and an end line (status and elapsed seconds) and appends it to the
// report. A failure that escapes `body` passes through after its end line.
void run_check(Report& report, const ProgressSink& progress, const std::string& name,
               const std::string& recording, const std::function<Check()>& body);

}  // namespace merovane::diagnostics
