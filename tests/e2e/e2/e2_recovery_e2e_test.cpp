// Recovery of damaged E2 recordings end to end: the real adb client pulls from the emulated E2 into a
// diagnostic folder, the report is read back from disk, and a discard deletes the device copy only while the
// recovered copies match it.
#include <gtest/gtest.h>

#include <memory>

#include "core/adb.h"
#include "core/checksum.h"
#include "e2/deletion.h"
#include "e2/problem_folder.h"
#include "e2/recovery.h"
#include "e2/usb_device.h"
#include "e2/usb_recording.h"
#include "support/adb_emulator.h"
#include "support/failure.h"
#include "support/temp_dir.h"

namespace merovane::e2 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::failure_of;

const std::string SITE = "site_demo";
const std::string NAME = "20240501_093015";
const std::string R = "/customer/sd/20240501_093015";

class E2Recovery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suite_temp_ = new testing::TempDir();
        emulator_ = new testing::AdbEmulator(suite_temp_->path() / "emulator");
    }
    static void TearDownTestSuite() {
        delete emulator_;
        delete suite_temp_;
    }
    void SetUp() override {
        device_ = "E2REC" + std::to_string(++counter_);
        emulator_->call("plug", testing::AdbEmulator::e2_plug(SERIAL, device_));
        adb_ = std::make_unique<Adb>(find_adb(fs::path("/usr/bin/adb")), &cancel_);
        ASSERT_EQ(adb_->connect(), SERIAL);
    }
    void TearDown() override { emulator_->request("remove_device", {{"device", device_}}); }

    json call(const std::string& verb, json arguments = json::object()) {
        arguments["device"] = device_;
        return emulator_->call(verb, arguments);
    }
    // Adds a recording and gives its device files (relative path → {size, sha256}).
    json add_recording(json arguments = json::object()) {
        return call("add_e2_recording", std::move(arguments))["files"];
    }
    fs::path card() { return emulator_->host_path(device_, "/customer/sd"); }
    std::size_t pulls() { return call("history", {{"kind", "pull"}})["entries"].size(); }

    ProblemRecovery recover() {
        const auto inspection = inspect_recording(*adb_, NAME);
        return recover_problem_recording(*adb_, inspection, SERIAL, SITE, storage_health(*adb_), base());
    }
    fs::path base() { return temp_.path() / "troubleshooting"; }

    // The report on disk is the one given back, and each recovered file holds the device's bytes.
    void expect_recovered(const ProblemRecovery& recovery, const json& device_files) {
        EXPECT_EQ(testing::read_file(recovery.folder / "diagnostic.json"),
                  json_text::pretty_sorted(recovery.report, true));
        EXPECT_EQ(recovery.report["files"].size(), device_files.size());
        for (const auto& [file, entry] : device_files.items()) {
            EXPECT_EQ(recovery.report["files"][file]["size"], entry["size"]) << file;
            EXPECT_EQ(recovery.report["files"][file]["sha256"], entry["sha256"]) << file;
            EXPECT_EQ(checksum(recovery.folder / file), entry["sha256"].get<std::string>()) << file;
        }
    }

    static inline testing::TempDir* suite_temp_ = nullptr;
    static inline testing::AdbEmulator* emulator_ = nullptr;
    static inline int counter_ = 0;
    static constexpr const char* SERIAL = "E2SN0001";
    std::string device_;
    CancelEvent cancel_;
    std::unique_ptr<Adb> adb_;
    testing::TempDir temp_;
};

TEST_F(E2Recovery, MissingFileRecoversThirteenAndASecondRecoveryPullsNothing) {
    const json files = add_recording({{"variant", "missing"}});
    const auto first = recover();
    EXPECT_EQ(first.folder, base() / SITE / ("e2-" + detail::device_key(SERIAL)) / NAME);
    EXPECT_EQ(first.report["result"], "recovered-partial");
    EXPECT_EQ(first.report["recovery_complete"], true);
    EXPECT_EQ(first.report["missing"], json::array({"Audio/audio.mp4"}));
    EXPECT_EQ(first.report["storage"]["code"], "ok");
    EXPECT_FALSE(first.report.contains("error"));
    EXPECT_EQ(first.report["files"].size(), 13u);
    expect_recovered(first, files);

    call("history", {{"clear", true}});
    const auto second = recover();
    EXPECT_EQ(pulls(), 0u);
    EXPECT_EQ(second.report["files"], first.report["files"]);
    EXPECT_EQ(second.report["result"], "recovered-partial");

    // The discard deletes the device copy; the problem folder stays as the record of it.
    EXPECT_EQ(discard_recovered_problem(*adb_, NAME, second.folder), "deleted");
    EXPECT_FALSE(fs::exists(card() / NAME));
    EXPECT_TRUE(clip_names(*adb_).empty());
    expect_recovered(second, files);
}

TEST_F(E2Recovery, EmptyFileIsRecoveredAndDiscarded) {
    const json files = add_recording({{"variant", "empty"}});
    const auto recovery = recover();
    EXPECT_EQ(recovery.report["empty"], json::array({"Sensors/mag.csv"}));
    EXPECT_EQ(recovery.report["files"]["Sensors/mag.csv"]["size"], 0);
    expect_recovered(recovery, files);
    EXPECT_EQ(discard_recovered_problem(*adb_, NAME, recovery.folder), "deleted");
    EXPECT_FALSE(fs::exists(card() / NAME));
}

TEST_F(E2Recovery, ForeignFileNeedsManualReviewAndIsNeverDiscarded) {
    json files = add_recording({{"variant", "foreign_file"}});
    files.erase("Camera0/debug.log");
    const auto recovery = recover();
    EXPECT_EQ(recovery.report["result"], "manual-review-required");
    EXPECT_EQ(recovery.report["unexpected"], json::array({"Camera0/debug.log"}));
    expect_recovered(recovery, files);
    EXPECT_FALSE(fs::exists(recovery.folder / "Camera0/debug.log"));
    EXPECT_EQ(failure_of([&] { discard_recovered_problem(*adb_, NAME, recovery.folder); }),
              REPORT_UNUSABLE_MESSAGE);
    EXPECT_TRUE(fs::exists(card() / NAME / "Camera0/debug.log"));
    EXPECT_EQ(inspect_recording(*adb_, NAME).files.size(), 14u);
}

TEST_F(E2Recovery, DeviceChangeDuringRecoveryInterruptsIt) {
    add_recording({{"variant", "missing"}});
    // id.txt changes on the device after every file was copied, right before the final inspection (the second
    // file listing from now on; the first is the inspection the recovery is given).
    call("change_file", {{"path", R + "/id.txt"},
                         {"how", "flip"},
                         {"offset", 0},
                         {"defer", {{"event", "shell"}, {"match", "-type f -print"}, {"nth", 2}}}});
    const auto recovery = recover();
    EXPECT_EQ(recovery.report["result"], "recovery-interrupted");
    EXPECT_EQ(recovery.report["error"], RECOVERY_CHANGED_MESSAGE);
    EXPECT_EQ(recovery.report["files"], json::object());
    EXPECT_EQ(recovery.report["recovery_complete"], false);
    EXPECT_EQ(testing::read_file(recovery.folder / "diagnostic.json"),
              json_text::pretty_sorted(recovery.report, true));
    EXPECT_EQ(failure_of([&] { discard_recovered_problem(*adb_, NAME, recovery.folder); }),
              REPORT_UNUSABLE_MESSAGE);
    EXPECT_TRUE(fs::exists(card() / NAME / "id.txt"));
}

TEST_F(E2Recovery, CopyProblemsBecomeAnInterruptedReport) {
    add_recording({{"variant", "missing"}});
    call("fail_pull", {{"match", "Sensors/gyro.csv"}, {"action", "drop"}, {"after_bytes", 10}});
    const auto dropped = recover();
    EXPECT_EQ(dropped.report["result"], "recovery-interrupted");
    EXPECT_EQ(dropped.report["files"], json::object());
    EXPECT_FALSE(dropped.report["error"].get<std::string>().empty());
    EXPECT_FALSE(fs::exists(dropped.folder / "Sensors/gyro.csv"));
    // A copy that changes on the way in fails its verification before it is put in place.
    call("change_during_pull", {{"path", R + "/Sensors/gyro.csv"}, {"after_bytes", 0}, {"how", "flip"}});
    const auto changed = recover();
    EXPECT_EQ(changed.report["error"], PULLED_MISMATCH_MESSAGE);
    EXPECT_FALSE(fs::exists(changed.folder / "Sensors/gyro.csv"));
    // The cancel event stops it the same way: a report, not a failure.
    const auto inspection = inspect_recording(*adb_, NAME);
    const auto health = storage_health(*adb_);
    cancel_.set();
    const auto cancelled = recover_problem_recording(*adb_, inspection, SERIAL, SITE, health, base());
    EXPECT_EQ(cancelled.report["result"], "recovery-interrupted");
    EXPECT_EQ(cancelled.report["error"], CANCELLED_MESSAGE);
}

TEST_F(E2Recovery, DiscardRefusesAnEditedCopyOrAReportThatIsNotExactlyComplete) {
    add_recording({{"variant", "missing"}});
    const auto recovery = recover();
    const fs::path edited = recovery.folder / "Sensors/accel.csv";
    const std::string original = testing::read_file(edited);
    testing::write_file(edited, original + "0");
    EXPECT_EQ(failure_of([&] { discard_recovered_problem(*adb_, NAME, recovery.folder); }),
              COPY_DIFFERS_MESSAGE);
    testing::write_file(edited, original);

    const fs::path report_path = recovery.folder / "diagnostic.json";
    for (const json& complete : {json("true"), json(1)}) {
        json report = recovery.report;
        report["recovery_complete"] = complete;
        testing::write_file(report_path, report.dump());
        EXPECT_EQ(failure_of([&] { discard_recovered_problem(*adb_, NAME, recovery.folder); }),
                  REPORT_UNUSABLE_MESSAGE)
            << complete;
    }
    testing::write_file(report_path, json_text::pretty_sorted(recovery.report, true));
    // The device changed since the diagnosis: another file went missing.
    call("change_file", {{"path", R + "/Sensors/gyro.csv"}, {"how", "remove"}});
    EXPECT_EQ(failure_of([&] { discard_recovered_problem(*adb_, NAME, recovery.folder); }),
              CHANGED_SINCE_DIAGNOSIS_MESSAGE);
    EXPECT_TRUE(fs::exists(card() / NAME / "id.txt"));
}

// The discard trusts the diagnostic copy only as real files inside the problem folder: a subfolder that is a
// link (to a folder holding the very same bytes) keeps the device recording.
TEST_F(E2Recovery, DiscardRefusesALinkedSubfolderOfTheCopy) {
    add_recording({{"variant", "missing"}});
    const auto recovery = recover();
    const fs::path elsewhere = temp_.path() / "elsewhere";
    fs::rename(recovery.folder / "Sensors", elsewhere);
    fs::create_directory_symlink(elsewhere, recovery.folder / "Sensors");
    call("history", {{"clear", true}});
    EXPECT_EQ(failure_of([&] { discard_recovered_problem(*adb_, NAME, recovery.folder); }),
              COPY_DIFFERS_MESSAGE);
    EXPECT_EQ(inspect_recording(*adb_, NAME).files.size(), 13u);
    const json history = call("history", {{"kind", "shell"}});
    for (const auto& entry : history["entries"])
        EXPECT_EQ(entry["text"].get<std::string>().find("mv "), std::string::npos);
}

// The device is read a second time after the comparison with the copy: one byte changed in between (same
// size) stops the discard before anything moves.
TEST_F(E2Recovery, DiscardStopsWhenTheDeviceChangesDuringTheComparison) {
    add_recording({{"variant", "missing"}});
    const auto recovery = recover();
    call("history", {{"clear", true}});
    call("change_file", {{"path", R + "/Sensors/gyro.csv"},
                         {"how", "flip"},
                         {"offset", 3},
                         {"defer", {{"event", "shell"}, {"match", "sha256sum"}, {"when", "after"}}}});
    EXPECT_EQ(failure_of([&] { discard_recovered_problem(*adb_, NAME, recovery.folder); }),
              PROBLEM_CHANGED_MESSAGE);
    EXPECT_TRUE(fs::is_directory(card() / NAME));
    const json history = call("history", {{"kind", "shell"}});
    for (const auto& entry : history["entries"]) {
        EXPECT_EQ(entry["text"].get<std::string>().find("mv "), std::string::npos);
        EXPECT_EQ(entry["text"].get<std::string>().find("rm "), std::string::npos);
    }
}

TEST_F(E2Recovery, LinkedDeviceLevelIsRefusedBeforeAnyFileIsWritten) {
    add_recording({{"variant", "missing"}});
    const fs::path elsewhere = temp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(base() / SITE);
    fs::create_directory_symlink(elsewhere, base() / SITE / ("e2-" + detail::device_key(SERIAL)));
    call("history", {{"clear", true}});
    EXPECT_EQ(failure_of([&] { recover(); }), UNSAFE_FOLDER_MESSAGE);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(pulls(), 0u);
}

}  // namespace
}  // namespace merovane::e2
