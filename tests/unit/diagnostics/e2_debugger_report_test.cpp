// The field debugger's report: its exact bytes against a committed file (keys sorted at every level,
// two-space indentation, Japanese text unescaped, one final line feed), the verdict over the check statuses,
// and the report file written where the technician asked.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "diagnostics/e2_debugger_report.h"
#include "support/failure.h"
#include "support/temp_dir.h"

namespace merovane::diagnostics {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so a platform that translates line endings
// cannot hide a difference. A file that cannot be opened gives an empty string, which then fails
// the comparison instead of stopping the test.
std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The time and the serial are fixed, so the same bytes come out on each run. The three checks
// cover a passed one with details, an observed one without, and a failed one holding nested
// objects and empty arrays.
Report sample_report() {
    Report report;
    report.created_at = "2026-12-15T09:30:00Z";
    report.device_serial = "E2SN0001";
    // Members are composed out of order on purpose: the writer must sort them.
    report.checks.push_back(
        Check{"sd-storage", "passed", "SDカードは正常にマウントされています。",
              Json{{"kernel_messages",
                    Json::array({"[    1.0] mmc0: new high speed SDHC card", "previous_shutdown=clean"})},
                   {"code", "ok"}}});
    report.checks.push_back(Check{"processes", "observed", "撮影・USB関連プロセスを取得しました。"});
    report.checks.push_back(
        Check{"recordings", "failed", "録画1件中0件が14ファイル揃っています。",
              Json{{"recordings", Json::array({Json{{"name", "20240501_093015"},
                                                    {"complete", false},
                                                    {"missing", Json::array({"Audio/audio.mp4"})},
                                                    {"empty", Json::array()},
                                                    {"unexpected", Json::array()},
                                                    {"links", Json::array()},
                                                    {"bytes", 0}}})}}});
    return report;
}

TEST(DebuggerReport, BytesMatchTheCommittedReport) {
    EXPECT_EQ(report_text(sample_report()), read_bytes(fs::path(MEROVANE_GOLDEN_DIR) / "report.json"));
}

TEST(DebuggerReport, PassesOnlyWhenEveryCheckPassedOrWasObserved) {
    struct Case {
        std::vector<std::string> statuses;
        bool passed;
    };
    // No checks at all counts as passed, and "observed" does not spoil the verdict. One "failed"
    // or "blocked" is enough to turn it, even beside a good status.
    const Case cases[] = {
        {{}, true},
        {{"passed", "observed"}, true},
        {{"passed", "failed"}, false},
        {{"observed", "blocked"}, false},
    };
    for (const auto& c : cases) {
        Report report;
        for (const auto& status : c.statuses) report.checks.push_back(Check{"c", status, "m"});
        EXPECT_EQ(report.passed(), c.passed) << ::testing::PrintToString(c.statuses);
        // The verdict must read the same in the written text as from passed(). A check's own
        // status cannot satisfy this search, because there "passed" is a quoted value and not a
        // key followed by true or false.
        EXPECT_NE(report_text(report).find(c.passed ? "\"passed\": true" : "\"passed\": false"),
                  std::string::npos);
    }
}

TEST(DebuggerReport, WritesIntoNewParentFoldersAndGivesTheAbsolutePath) {
    testing::TempDir temp;
    // Neither "a" nor "b" exists yet, so write_report has to create both before it can open the
    // file.
    const fs::path target = temp.path() / "a" / "b" / "report.json";
    const auto written = write_report(sample_report(), target);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, target);
    EXPECT_EQ(read_bytes(target), report_text(sample_report()));
}

TEST(DebuggerReport, AFolderInTheWayIsTheUnwritableMessage) {
    testing::TempDir temp;
    // A folder already holds the target's name, so no file can be opened there for writing.
    fs::create_directories(temp.path() / "taken");
    EXPECT_EQ(testing::failure_of([&] { write_report(Report{}, temp.path() / "taken"); }),
              REPORT_UNWRITABLE_MESSAGE);
}

TEST(DebuggerReport, ProgressLinesNameTheCheckTheRecordingAndTheOutcome) {
    Report report;
    std::vector<std::string> lines;
    run_check(
        report, [&](const std::string& line) { lines.push_back(line); }, "missing", "20990101_000000",
        [] {
            // The check body leaves its name empty; the last assertion shows that run_check puts
            // in the name it was called with.
            return Check{"", "passed", "m"};
        });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "開始: missing（録画 20990101_000000）");
    // The elapsed seconds differ from run to run, so the closing line is compared by its start and
    // its end, leaving the number between them open.
    EXPECT_TRUE(lines[1].starts_with("終了: missing（録画 20990101_000000） → passed（")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("秒）")) << lines[1];
    ASSERT_EQ(report.checks.size(), 1u);
    EXPECT_EQ(report.checks[0].name, "missing");
}

}  // namespace
}  // namespace merovane::diagnostics
