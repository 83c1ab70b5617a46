// The E2 USB operations end to end: the real adb client (/usr/bin/adb) against the emulated ADB server with a
// virtual E2 whose commands run in a real shell. Each suite shares one emulator; each case plugs its own E2.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>

#include "core/adb.h"
#include "core/checksum.h"
#include "core/import_lock.h"
#include "e2/usb_device.h"
#include "e2/usb_import.h"
#include "e2/usb_recording.h"
#include "platform/fs.h"
#include "support/adb_emulator.h"
#include "support/failure.h"
#include "support/temp_dir.h"

namespace merovane::e2 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;

using testing::failure_of;

// Regular files below a folder (relative path → bytes).
std::map<std::string, std::string> tree(const fs::path& folder) {
    // Keys are relative paths with forward slashes, so a library folder and a device folder with
    // the same content compare equal with ==, whatever order the iterator visits them in. Folders
    // get no entry of their own, so an empty folder goes unnoticed in such a comparison.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // A link to a file passes this check too, because the test follows links; it would be
        // listed with the bytes of its target.
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).generic_string()] = read_file(entry.path());
    }
    return files;
}

// Shared base of the three suites below. The emulator lives as long as one suite, while the
// device, the Adb and the temporary folder are new for each case. call() and add_recording() act
// on this case's own device; a request about another device has to go through emulator() directly.
// cancel_ is declared before adb_ so that it is destroyed after the Adb that was given its
// address.
class E2Usb : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The folder comes first because the emulator keeps its files below it; the teardown
        // deletes the two in the opposite order.
        suite_temp_ = new testing::TempDir();
        emulator_ = new testing::AdbEmulator(suite_temp_->path() / "emulator");
    }
    static void TearDownTestSuite() {
        delete emulator_;
        delete suite_temp_;
        // The derived suites share these static pointers, so they are cleared here and filled
        // again by the next suite's setup.
        emulator_ = nullptr;
        suite_temp_ = nullptr;
    }

    // Plugs a fresh E2 (a new device each time, all with the serial of the worked example) and pins an Adb to
    // it.
    void SetUp() override {
        // The counter is static and runs on across the derived suites, so a device id such as
        // E2DEV1 is not used twice in one run of the program.
        device_ = "E2DEV" + std::to_string(++counter_);
        emulator().call("plug", testing::AdbEmulator::e2_plug(SERIAL, device_));
        adb_ = std::make_unique<Adb>(find_adb(fs::path("/usr/bin/adb")), &cancel_);
        // A failed assertion here skips the test body, so no case runs without a connected E2;
        // TearDown still removes the device.
        ASSERT_EQ(adb_->connect(), SERIAL);
    }
    // The next case plugs an E2 with the same serial, so this one has to be gone before connect()
    // looks for a device again.
    void TearDown() override { emulator().request("remove_device", {{"device", device_}}); }

    static bool legacy_shell() { return testing::AdbEmulator::legacy_shell(); }
    static testing::AdbEmulator& emulator() { return *emulator_; }
    // The arguments are taken by value, so adding the device id leaves the caller's object as it
    // was. A "device" key passed in by a test would be overwritten.
    json call(const std::string& verb, json arguments = json::object()) {
        arguments["device"] = device_;
        return emulator().call(verb, arguments);
    }
    json add_recording(json arguments = json::object()) {
        return call("add_e2_recording", std::move(arguments));
    }
    // Gives the place on the PC where the emulator keeps a device path, so a test can read device
    // files directly, without adb and without adding to the recorded history.
    fs::path device_path(const std::string& path) { return emulator().host_path(device_, path); }

    AdbBridge& adb() { return *adb_; }

    static inline testing::TempDir* suite_temp_ = nullptr;
    static inline testing::AdbEmulator* emulator_ = nullptr;
    static inline int counter_ = 0;
    static constexpr const char* SERIAL = "E2SN0001";
    std::string device_;
    CancelEvent cancel_;
    std::unique_ptr<Adb> adb_;
    testing::TempDir temp_;
};

// ---- probe, clock, SD card
// ----------------------------------------------------------------------------------

class E2UsbDevice : public E2Usb {};

TEST_F(E2UsbDevice, ProbeRecognisesOnlyAnE2) {
    EXPECT_TRUE(probe(adb()));
    // Both devices are plugged in at this point, so the second Adb is pinned by transport id to be
    // sure that its commands reach the glasses and not the E2.
    const auto glasses = emulator().call("plug", {{"kind", "darida"}, {"serial", "GLASSES1"}});
    Adb darida =
        Adb::pinned(find_adb(fs::path("/usr/bin/adb")), glasses["transport_id"].get<std::uint64_t>());
    EXPECT_FALSE(probe(darida));
    // TearDown removes only device_, so this extra device must be removed here or it would stay in
    // the emulator for the cases that follow.
    emulator().call("remove_device", {{"device", "GLASSES1"}});
    call("unplug");
    EXPECT_FALSE(probe(adb()));  // the pinned device is gone: no error, just not an E2
}

TEST_F(E2UsbDevice, ClockIsSetOnTheDeviceAndReadBack) {
    const auto target =
        std::chrono::system_clock::time_point(std::chrono::seconds(1893553445));  // 2030-01-02T03:04:05Z
    // Taken before the clock is set, so the time measured from here is at least as long as the
    // time the device clock has been running since.
    const auto before = std::chrono::system_clock::now();
    sync_clock(adb(), target);
    const auto clock = call("get_clock");
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - before);
    EXPECT_GE(clock["device_time"].get<std::int64_t>(), 1893553445);
    // The cast cuts off part seconds, hence the extra one. If 2.7 s pass, elapsed is 2 and the
    // device may show at most 1893553448.
    EXPECT_LE(clock["device_time"].get<std::int64_t>(), 1893553445 + elapsed.count() + 1);
    EXPECT_EQ(clock["hwclock_offset"], clock["offset"]);  // written to the hardware clock too
}

TEST_F(E2UsbDevice, ClockReadBackIsAcceptedUpToTenSecondsOff) {
    const std::int64_t written = 1893553445;
    // The limit is tested on both sides: a read-back of 1893553455 (+10) is accepted and
    // 1893553456 (+11) is refused. An empty text means that no failure is expected.
    const std::pair<std::int64_t, std::string> cases[] = {
        {10, ""}, {-10, ""}, {11, CLOCK_OFF_MESSAGE}, {-11, CLOCK_OFF_MESSAGE}};
    for (const auto& [off, expected] : cases) {
        // The device answers the setting with its marker and a chosen second as the read-back that follows it
        // in the same command, so the case does not depend on timing.
        call("fail_shell", {{"action", "output"},
                            {"match", "date -u +%s"},
                            {"stdout", "MEROVANE_CLOCK_SET\n" + std::to_string(written + off) + "\n"}});
        EXPECT_EQ(failure_of([&] {
                      sync_clock(adb(), std::chrono::system_clock::time_point(std::chrono::seconds(written)));
                  }),
                  expected)
            << off;
    }
    // Here the hardware clock cannot be written. That is reported as a communication failure, not
    // as a clock that is off.
    call("set_clock", {{"hwclock_fails", true}});
    EXPECT_EQ(failure_of([&] { sync_clock(adb()); }), COMMUNICATION_MESSAGE);
}

TEST_F(E2UsbDevice, StorageHealthFollowsMountKernelLogAndShutdownMarker) {
    const std::string mounted =
        "/dev/mmcblk0p1 on /customer/sd type vfat "
        "(rw,relatime,fmask=0022,dmask=0022,codepage=437,errors=remount-ro)";
    const std::string read_only =
        "/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime,fmask=0022,dmask=0022)";
    const std::string boot = "[    1.204311] mmc0: new high speed SDHC card at address aaaa";
    const std::string timeout = "[    1.300000] mmc0: error -110 whilst initialising SD card";
    const std::string unmounted =
        "[    2.100000] FAT-fs (mmcblk0p1): Volume was not properly unmounted. Some data may be corrupt. "
        "Please run fsck.";
    // Each row gives the three inputs and the verdict. The "not properly unmounted" line alone
    // does not decide: with a clean marker the card is ok, without a marker or with an unclean one
    // it is unclean. A card error outranks both. The details list the relevant kernel lines in log
    // order and then the marker, if there is one; the ordinary boot line is left out.
    struct Case {
        std::string mount, kernel;
        json marker;  // null: no marker file
        std::string code;
        std::vector<std::string> details;
    } cases[] = {
        {mounted, boot, "clean", "ok", {"previous_shutdown=clean"}},
        {read_only, boot, "clean", "unavailable", {"previous_shutdown=clean"}},
        {mounted, boot + "\n" + timeout, "clean", "io-error", {timeout, "previous_shutdown=clean"}},
        {mounted, unmounted, "clean", "ok", {unmounted, "previous_shutdown=clean"}},
        {mounted, unmounted, nullptr, "unclean", {unmounted}},
        {mounted, unmounted, "unclean", "unclean", {unmounted, "previous_shutdown=unclean"}},
        {mounted,
         timeout + "\n" + unmounted,
         "unclean",
         "io-error",
         {timeout, unmounted, "previous_shutdown=unclean"}},
    };
    // The rows run on one device, so each of them sets the mount, the kernel log and the marker;
    // otherwise a value from the row before would carry over.
    for (const auto& c : cases) {
        call("set_mount", {{"text", c.mount}});
        call("set_dmesg", {{"text", c.kernel}});
        call("set_shutdown_marker", {{"text", c.marker}});
        const auto health = storage_health(adb());
        EXPECT_EQ(health.code, c.code) << c.kernel << " / " << c.marker;
        EXPECT_EQ(health.details, c.details) << c.kernel << " / " << c.marker;
    }
    // The kernel log of the last row, with its card error, is still in place. A reading that got
    // through would therefore give io-error, which keeps the "unknown" below distinct from a
    // normal verdict.
    call("set_shutdown_marker", {{"text", "clean"}});
    // The cable goes during the kernel-log reading: the client still exits 0 (with either shell), the next
    // reading fails, and nothing is concluded from the empty log.
    call("fail_shell", {{"match", "dmesg"}, {"action", "unplug"}});
    EXPECT_EQ(storage_health(adb()).code, "unknown");
}

// ---- listing and inspection
// ---------------------------------------------------------------------------------

class E2UsbInspection : public E2Usb {};

TEST_F(E2UsbInspection, DeviceSizesAndChecksumsMatchTheRecording) {
    const auto first = add_recording();
    const auto second = add_recording();
    // A hidden folder whose name contains a recording's name: it lies beside the recordings but
    // must not be listed as one.
    call("write_file", {{"path", "/customer/sd/.e2-delete-20240501_093015-x/manifest.txt"}, {"text", "x"}});
    EXPECT_EQ(clip_names(adb()), (std::vector<std::string>{first["name"], second["name"]}));

    const std::string name = first["name"];
    const auto read_sizes = sizes(adb(), name);
    const auto read_hashes = checksums(adb(), name);
    // Fatal on purpose: the at() calls below throw for a file that is absent, so a short list
    // should stop the test here with a clear count.
    ASSERT_EQ(read_hashes.size(), 14u);
    for (auto file : NATIVE_FILES) {
        const auto& expected = first["files"][std::string(file)];
        EXPECT_EQ(read_sizes.at(std::string(file)), expected["size"].get<std::int64_t>()) << file;
        EXPECT_EQ(read_hashes.at(std::string(file)), expected["sha256"].get<std::string>()) << file;
    }
    const auto inspection = inspect_recording(adb(), name);
    EXPECT_TRUE(inspection.complete());
    EXPECT_EQ(inspection.sizes, read_sizes);
    // Two readings of an untouched recording must be equal, and one grown file must make them
    // differ. Code that compares an earlier inspection with a later one depends on both halves.
    EXPECT_EQ(inspect_recording(adb(), name), inspection);
    call("change_file", {{"path", "/customer/sd/" + name + "/id.txt"}, {"how", "append"}});
    EXPECT_NE(inspect_recording(adb(), name), inspection);
}

TEST_F(E2UsbInspection, ForeignEntriesMakeARecordingUnfitAndUnrecoverable) {
    // Both variants are combined in one recording, so a foreign file inside a known folder and an
    // unknown folder are reported together; the folder is marked by a trailing slash.
    const std::string name = add_recording({{"variant", {"foreign_file", "foreign_folder"}}})["name"];
    const auto inspection = inspect_recording(adb(), name);
    EXPECT_EQ(inspection.unexpected, (std::vector<std::string>{"Camera0/debug.log", "Extra/"}));
    EXPECT_TRUE(inspection.missing.empty());
    // The foreign entries are kept apart from files, so the count stays at 14 and nothing is
    // missing. It is the unexpected list alone that makes this recording unfit.
    EXPECT_EQ(inspection.files.size(), 14u);
    EXPECT_FALSE(inspection.complete());
    EXPECT_FALSE(inspection.recoverable());
    EXPECT_FALSE(complete(adb(), name));
    EXPECT_FALSE(describe(adb(), name, "site_demo").has_value());
}

TEST_F(E2UsbInspection, LinksEmptyFilesAndMissingFolders) {
    const std::string linked = add_recording({{"variant", "link"}})["name"];
    auto inspection = inspect_recording(adb(), linked);
    // A link in the place of a native file is counted twice, as a link and as missing, and does
    // not appear among the files. Being merely missing would leave the recording recoverable; the
    // link does not.
    EXPECT_EQ(inspection.links, std::vector<std::string>{"Audio/audio.mp4"});
    EXPECT_EQ(inspection.missing, std::vector<std::string>{"Audio/audio.mp4"});
    EXPECT_EQ(std::count(inspection.files.begin(), inspection.files.end(), "Audio/audio.mp4"), 0);
    EXPECT_FALSE(inspection.recoverable());

    const std::string emptied = add_recording({{"variant", "empty"}})["name"];
    inspection = inspect_recording(adb(), emptied);
    EXPECT_EQ(inspection.empty, std::vector<std::string>{"Sensors/mag.csv"});
    EXPECT_EQ(inspection.sizes.at("Sensors/mag.csv"), 0);
    // An empty file separates the two verdicts: the recording can still be recovered, but it is
    // not complete, and sizes() refuses it as unfinished instead of returning a zero.
    EXPECT_TRUE(inspection.recoverable());
    EXPECT_FALSE(inspection.complete());
    EXPECT_EQ(failure_of([&] { sizes(adb(), emptied); }), NOT_FINISHED_MESSAGE);

    // No recording of this name was added. The inspection raises no error: all 14 files are
    // missing and recoverable() is still true, so that answer does not prove that the recording
    // exists.
    inspection = inspect_recording(adb(), "20991231_235959");
    EXPECT_EQ(inspection.missing.size(), 14u);
    EXPECT_TRUE(inspection.recoverable());
}

// ---- import
// -------------------------------------------------------------------------------------------------

class E2UsbImport : public E2Usb {
  protected:
    // The library and the staging root both lie inside the case's own temporary folder, so what
    // one import leaves behind cannot reach another case. The staging root is open to its owner
    // only.
    void SetUp() override {
        E2Usb::SetUp();
        output_ = temp_ / "library";
        staging_ = temp_ / ".library-importing";
        fs::create_directories(output_);
        platform::create_directory(staging_, 0700);
    }

    // Imports under the staging root's lock, as the sync session does.
    ImportResult import(const RecordingIdentity& identity, ImportChain* chain = nullptr) {
        // The lock lives until the import returns or throws. Its file, import.lock, sits in the
        // staging root, which is why the checks for leftovers accept that one name.
        ImportLock lock(staging_);
        return import_recording(
            adb(), identity, output_, staging_,
            [this](const std::string& line) {
                log_.push_back(line);
                // The import's staging folder exists only while it runs, so its name has to be
                // noted from inside a log callback; the message for the first file is early
                // enough.
                if (line.find("（1/14）") != std::string::npos) {
                    for (const auto& entry : fs::directory_iterator(staging_))
                        staged_.push_back(entry.path().filename().string());
                }
                // Lets a case act at a chosen moment of the import, because the callback runs in
                // the middle of it.
                if (on_log_) on_log_(line);
            },
            [this](ClipState state, const fs::path& path) {
                states_.push_back(std::string(state_name(state)) + " " + path.filename().string());
            },
            {}, chain);
    }
    // Nothing was left behind: no recording folder and no staging folder.
    void expect_nothing_left() {
        // The library must be completely empty, so a case that puts a folder there itself has to
        // remove it before calling this.
        EXPECT_TRUE(fs::is_empty(output_));
        for (const auto& entry : fs::directory_iterator(staging_))
            EXPECT_EQ(entry.path().filename(), "import.lock");
    }

    fs::path output_, staging_;
    std::vector<std::string> log_, states_;
    std::vector<std::string> staged_;  // the staging root's entries while the first file was copied
    std::function<void(const std::string&)> on_log_;
};

TEST_F(E2UsbImport, CompleteRecordingIsImportedOnceThenFoundExisting) {
    const auto made = add_recording();
    ASSERT_EQ(made["name"], "20240501_093015");
    const auto identity = describe(adb(), "20240501_093015", "site_demo");
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->unit_id, "unit_site_demo_20240501T093015250Z_FW39XE2Z");
    const auto device_before = tree(device_path("/customer/sd/20240501_093015"));

    EXPECT_EQ(import(*identity), ImportResult::imported);
    // Three sync sessions (client pulls), each naming its files, wherever the client laid them on the PC.
    EXPECT_EQ(call("history", {{"kind", "sync"}})["entries"].size(), 3u);
    const fs::path folder = output_ / identity->unit_id;
    auto copied = tree(folder);
    // The 14 native files and the metadata.json that the import adds.
    ASSERT_EQ(copied.size(), 15u);
    // extract() also takes metadata.json out of the map, which leaves just the 14 native files for
    // the comparison with the device on the next line.
    EXPECT_EQ(copied.extract("metadata.json").mapped(), metadata_bytes(identity->metadata));
    EXPECT_EQ(copied, device_before);
    EXPECT_EQ(tree(device_path("/customer/sd/20240501_093015")), device_before);  // the device is not changed
    EXPECT_FALSE(json_text::parse_strict(read_file(folder / "metadata.json"), 1 << 20)["source"].contains(
        "transport"));
    const std::string unit = identity->unit_id;
    EXPECT_EQ(states_, (std::vector<std::string>{"importing " + unit, "verifying " + unit, "ready " + unit}));
    // One opening line, 14 copy lines and one closing line, so log_[n] is the message for file n.
    ASSERT_EQ(log_.size(), 16u);
    EXPECT_EQ(log_.front(), "E2の録画を取り込んでいます…（0.00 GB）");
    EXPECT_EQ(log_[1], "E2の録画データをコピーしています…（1/14）");
    EXPECT_EQ(log_[14], "E2の録画データをコピーしています…（14/14）");
    EXPECT_EQ(log_.back(), "E2の録画をPCに保存しました。端末上の原本は変更していません。");
    // The staging folder carries the shape the crash clean-up recognises (and nothing else of the import).
    ASSERT_EQ(staged_.size(), 2u);
    // Directory order is not fixed. After sorting, the staging folder, which begins with "e2-",
    // comes before import.lock.
    std::sort(staged_.begin(), staged_.end());
    EXPECT_EQ(staged_[1], "import.lock");
    EXPECT_TRUE(std::regex_match(staged_[0], std::regex("e2-20240501_093015-[a-z0-9_]{8}"))) << staged_[0];
    EXPECT_EQ(std::distance(fs::directory_iterator(output_), fs::directory_iterator()), 1);
    for (const auto& entry : fs::directory_iterator(staging_))
        EXPECT_EQ(entry.path().filename(), "import.lock");

    // Without clearing the history, the pulls of the first import would be counted against the
    // second, which has to verify the existing folder without copying. Its states therefore begin
    // at "verifying".
    call("history", {{"clear", true}});
    states_.clear();
    EXPECT_EQ(import(*identity), ImportResult::existing);
    EXPECT_EQ(states_, (std::vector<std::string>{"verifying " + unit, "ready " + unit}));
    EXPECT_TRUE(call("history", {{"kind", "pull"}})["entries"].empty());
}

TEST_F(E2UsbImport, DeviceChangeDuringTheCopyLeavesNothingBehind) {
    // At offset 1000 the byte has not been sent when the change happens, so the copy receives the
    // new value and fails against the checksum read before the copy. The two offsets thus test two
    // different checks.
    struct Case {
        int offset;  // the byte flipped once 100 bytes of the file were sent
        std::string message;
    } cases[] = {
        {0, CHANGED_MESSAGE},  // the copy holds the old byte: only the second reading sees the change
        {1000, "録画データが元のファイルと一致しません（Camera0/video.mp4）。管理者に確認してください。"},
    };
    std::int64_t exposure = 1714555815250999999;
    for (const auto& c : cases) {
        // One hour in nanoseconds, so each case gets a recording of its own: the first uses
        // 1714559415250999999, which is 10:30:15 UTC on 1 May 2024.
        exposure += 3600'000'000'000;
        const std::string name = add_recording({{"exposure_ns", exposure}})["name"];
        const auto identity = describe(adb(), name, "site_demo");
        ASSERT_TRUE(identity.has_value());
        call("change_during_pull", {{"path", "/customer/sd/" + name + "/Camera0/video.mp4"},
                                    {"after_bytes", 100},
                                    {"offset", c.offset}});
        EXPECT_EQ(failure_of([&] { import(*identity); }), c.message);
        expect_nothing_left();
    }
}

TEST_F(E2UsbImport, ChangesSeenOnlyAfterTheCopyLeaveNothingPublished) {
    // arrange runs after describe() and before the import. It only prepares the change, which then
    // happens by itself during the import.
    struct Case {
        std::string label;
        std::function<void(const std::string& name, const fs::path& destination)> arrange;
        std::string message;
    } cases[] = {
        // Same bytes, but a stray file appears while the device hashes its files again: no longer complete.
        {"foreign file",
         [this](const std::string& name, const fs::path&) {
             // The first sha256sum is the look before the copy, so counting to the second puts the
             // stray file into the look after it.
             call("write_file", {{"path", "/customer/sd/" + name + "/Camera0/debug.log"},
                                 {"text", "x"},
                                 {"defer", {{"event", "shell"}, {"match", "sha256sum"}, {"nth", 2}}}});
         },
         CHANGED_MESSAGE},
        // Another importer publishes the same unit while this one copies.
        {"destination",
         [this](const std::string&, const fs::path& destination) {
             // The path is captured by value because the callback is stored in the fixture and
             // outlives the loop variable that it was taken from.
             on_log_ = [destination](const std::string& line) {
                 // The last copy message comes before the folder is published, so the destination
                 // is free when the import starts and taken when it wants to finish.
                 if (line.find("（14/14）") != std::string::npos) fs::create_directory(destination);
             };
         },
         RACE_MESSAGE},
    };
    std::int64_t exposure = 1714555815250999999;
    for (const auto& c : cases) {
        exposure += 3600'000'000'000;
        const std::string name = add_recording({{"exposure_ns", exposure}})["name"];
        const auto identity = describe(adb(), name, "site_demo");
        ASSERT_TRUE(identity.has_value());
        const fs::path destination = output_ / identity->unit_id;
        // Drops the hook of the case before; it has to happen ahead of arrange, which may set a
        // new one.
        on_log_ = nullptr;
        c.arrange(name, destination);
        EXPECT_EQ(failure_of([&] { import(*identity); }), c.message) << c.label;
        if (fs::exists(destination)) {
            EXPECT_TRUE(fs::is_empty(destination)) << c.label;  // the other importer's folder is not touched
            // remove() deletes a folder only if it is empty, and the library has to be empty again
            // for the check that follows.
            fs::remove(destination);
        }
        expect_nothing_left();
    }
}

// Imports chained as the session chains them: the look after the first copy also looks at the recording
// imported next, which then copies without a look of its own. A look that the device no longer matches
// fails that copy, and nothing is published.
TEST_F(E2UsbImport, TheLookAfterOneCopyIsTheNextImportsFirstLook) {
    std::vector<RecordingIdentity> identities;
    for (const std::int64_t exposure : {1714555815250999999, 1714559415250999999, 1714563015250999999}) {
        const std::string name = add_recording({{"exposure_ns", exposure}})["name"];
        identities.push_back(*describe(adb(), name, "site_demo"));
    }
    // Returns the shell commands recorded so far and clears them in the same request. A bare
    // shells() therefore just resets the count before the step to be measured.
    const auto shells = [this] { return call("history", {{"kind", "shell"}, {"clear", true}})["entries"]; };

    ImportChain first;
    // Only next is set: with no earlier look to start from, this import makes its own, and its
    // second look covers the following recording too.
    first.next = identities[1].name;
    shells();
    EXPECT_EQ(import(identities[0], &first), ImportResult::imported);
    EXPECT_EQ(shells().size(), 2u);  // the look before the copy, and the one after it
    ASSERT_TRUE(first.next_state.has_value());
    // A fresh, separate reading of the second recording, to show that the state handed on is what
    // its own look would have found.
    const auto own = recording_state(adb(), identities[1].name, true);
    EXPECT_EQ(first.next_state->checksums, own.checksums);
    EXPECT_EQ(first.next_state->inspection, own.inspection);

    ImportChain second;
    second.before = first.next_state;
    shells();
    EXPECT_EQ(import(identities[1], &second), ImportResult::imported);
    EXPECT_EQ(shells().size(), 1u);  // only the look after the copy
    EXPECT_EQ(tree(output_ / identities[1].unit_id).size(), 15u);

    // The third recording changes after it was looked at.
    ImportChain stale;
    // The look is taken now and the file is overwritten afterwards. The import relies on this
    // state and does not look again first, so the copy with the new bytes fails against the old
    // checksum and the message names the file.
    stale.before = recording_state(adb(), identities[2].name, true);
    call("write_file",
         {{"path", "/customer/sd/" + identities[2].name + "/Camera0/video.mp4"}, {"text", "x"}});
    EXPECT_EQ(failure_of([&] { import(identities[2], &stale); }),
              "録画データが元のファイルと一致しません（Camera0/video.mp4）。管理者に確認してください。");
    EXPECT_FALSE(fs::exists(output_ / identities[2].unit_id));
    for (const auto& entry : fs::directory_iterator(staging_))
        EXPECT_EQ(entry.path().filename(), "import.lock");
}

TEST_F(E2UsbImport, CancellationAndFailedPullRemoveTheStagingFolder) {
    const std::string name = add_recording()["name"];
    const auto identity = describe(adb(), name, "site_demo");
    ASSERT_TRUE(identity.has_value());

    // These calls go to import_recording directly and not through the import() helper, so the test
    // holds the lock itself, for both attempts.
    ImportLock lock(staging_);
    const auto cancel_at_third_copy = [this](const std::string& line) {
        if (line.find("（3/14）") != std::string::npos) cancel_.set();
    };
    EXPECT_THROW(import_recording(adb(), *identity, output_, staging_, cancel_at_third_copy),
                 ImportCancelled);
    expect_nothing_left();
    // The third file begins in the first of the three pulls: the next one never starts.
    EXPECT_EQ(call("history", {{"kind", "sync"}})["entries"].size(), 1u);

    // The event is still set from the first attempt. Without detaching it, the second attempt
    // would stop as cancelled and never show how a failed pull is handled.
    adb_->set_cancel_event(nullptr);
    call("fail_pull", {{"nth", 5}});
    EXPECT_EQ(failure_of([&] { import_recording(adb(), *identity, output_, staging_, {}); }),
              COMMUNICATION_MESSAGE);
    expect_nothing_left();
}

TEST_F(E2UsbImport, FolderBroughtOverWifiIsVerifiedAndLeftUnchanged) {
    const std::string name = add_recording()["name"];
    const auto usb = describe(adb(), name, "site_demo");
    ASSERT_TRUE(usb.has_value());
    // The same recording as the Wi-Fi receiver publishes it: same unit id, metadata with "transport": "wifi".
    const Json source = Json::parse(read_file(device_path("/customer/sd/" + name + "/metainfo.json")));
    // Built from the device's own metainfo files, so the unit id matches the USB one. The folder
    // below then lies exactly where the USB import would publish.
    const auto wifi =
        identity(source, read_file(device_path("/customer/sd/" + name + "/Camera0/metainfo.csv")),
                 "site_demo", name, "wifi");
    ASSERT_EQ(wifi.unit_id, usb->unit_id);
    const fs::path folder = output_ / wifi.unit_id;
    for (const auto& [file, bytes] : tree(device_path("/customer/sd/" + name)))
        testing::write_file(folder / file, bytes);
    testing::write_file(folder / "metadata.json", metadata_bytes(wifi.metadata));
    const auto before = tree(folder);

    // The 14 recording files are identical, so only metadata.json can differ. The import reports
    // that difference and neither replaces the folder nor accepts it as existing, and it finds
    // this out without pulling a file.
    EXPECT_EQ(failure_of([&] { import(*usb); }),
              "録画データが元のファイルと一致しません（metadata.json）。管理者に確認してください。");
    EXPECT_EQ(tree(folder), before);
    EXPECT_TRUE(call("history", {{"kind", "pull"}})["entries"].empty());
}

}  // namespace
}  // namespace merovane::e2
