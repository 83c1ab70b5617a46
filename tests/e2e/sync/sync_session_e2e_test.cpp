// Whole sync sessions end to end: the real adb client against the emulated glasses and E2, the local service
// as the site's service and Drive over HTTPS, the real uploader and approval. Every session starts with no
// ADB server of its own: the session's connect starts the client's server contact from nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "core/adb.h"
#include "core/adb_host.h"
#include "core/checksum.h"
#include "core/clip_import.h"
#include "drive_reader.h"
#include "e2/usb_device.h"
#include "service/approval.h"
#include "support/adb_emulator.h"
#include "support/cut_sample.h"
#include "support/failure.h"
#include "support/local_service.h"
#include "support/temp_dir.h"
#include "sync/device_discard.h"
#include "sync/device_operations.h"
#include "sync/local_cleanup.h"
#include "sync/sync_session.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

const std::string PACKAGE = "io.merovane.darida";
const std::string ROOT = "/sdcard/Android/data/" + PACKAGE + "/files/recordings";
const std::string SITE = "local";

using testing::failure_of;

// The names of the entries of a folder; an absent folder has none.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::is_directory(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> entries_of(const std::map<std::string, std::string>& files) {
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) names.insert(name);
    return names;
}

// Forwards every device command to the session's bridge and calls `after` with the command's arguments once
// it has succeeded: the tests' way to act between two device commands of a running session.
class WatchedBridge : public AdbBridge {
  public:
    WatchedBridge(std::shared_ptr<AdbBridge> inner,
                  std::function<void(const std::vector<std::string>&)> after)
        : inner_(std::move(inner)), after_(std::move(after)) {}
    std::string run(const std::vector<std::string>& arguments, std::chrono::seconds timeout) override {
        std::string output = inner_->run(arguments, timeout);
        after_(arguments);
        return output;
    }
    const CancelEvent* cancel_event() const override { return inner_->cancel_event(); }
    void set_cancel_event(const CancelEvent* event) override { inner_->set_cancel_event(event); }
    std::vector<std::string> selector() const override { return inner_->selector(); }
    std::optional<std::uint64_t> commands_run() const override { return inner_->commands_run(); }

  private:
    std::shared_ptr<AdbBridge> inner_;
    std::function<void(const std::vector<std::string>&)> after_;
};

struct SessionRun {
    SyncSummary summary;
    std::vector<std::string> lines;
    std::vector<ClipProgress> clips;
    std::vector<std::pair<DriveRecordings, std::string>> drive_checks;
};

class SyncRoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suite_temp_ = new testing::TempDir();
        emulator_ = new testing::AdbEmulator(suite_temp_->path() / "emulator");
        service_ = new testing::LocalService();
        ::setenv("MEROVANE_TEST_DRIVE_UPLOAD_HOST",
                 service_->ready().at("upload_host").get<std::string>().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete service_;
        delete emulator_;
        delete suite_temp_;
    }

    void SetUp() override {
        service_->control("reset");
        access_ = {service_->https_origin(), service_->ca_cert(),
                   service_->control("issue-token").at("token")};
        library_ = temp_.path() / "library";
        troubleshooting_ = temp_.path() / "problems";
    }
    void TearDown() override {
        for (const auto& device : devices_) emulator_->request("remove_device", {{"device", device}});
    }

    // Glasses whose adbd takes service requests of 4 KiB at most, the smallest some builds take.
    std::string plug_glasses() {
        device_ = "GLASSES" + std::to_string(++counter_);
        devices_.push_back(device_);
        emulator_->call("plug", {{"kind", "darida"}, {"serial", device_}, {"packages", {PACKAGE}}});
        host_root_ = emulator_->host_path(device_, ROOT);
        return device_;
    }
    std::string plug_e2() {
        device_ = "E2SN000" + std::to_string(++counter_);
        devices_.push_back(device_);
        emulator_->call("plug", {{"kind", "e2"}, {"serial", device_}});
        host_root_ = emulator_->host_path(device_, std::string(e2::ROOT));
        return device_;
    }
    void plug_back() { emulator_->call("plug", {{"device", device_}}); }
    json call(const std::string& verb, json arguments = json::object()) {
        arguments["device"] = device_;
        return emulator_->call(verb, arguments);
    }

    SyncDriveReader drive_reader(const testing::ServiceAccess& access) {
        return [access](const std::set<std::string>& units) {
            DriveUploader uploader(SiteProfile{access.site_id, "ローカル", access.origin}, std::nullopt,
                                   testing::gateway_for(access),
                                   std::make_shared<HttpClient>(HttpClient::Options{access.ca_cert}));
            auto held = uploader.current_recordings(std::vector<std::string>(units.begin(), units.end()));
            uploader.close();
            return held;
        };
    }

    SessionRun sync(const CancelEvent* cancel = nullptr,
                    std::function<void(const std::vector<std::string>&)> after = {},
                    std::optional<testing::ServiceAccess> access = std::nullopt,
                    std::function<void()> on_drive_checked = {}, std::function<void()> on_step = {}) {
        SessionRun run;
        SyncOptions options;
        options.output = library_;
        options.drive_reader = drive_reader(access.value_or(access_));
        options.log = [&](const std::string& line) { run.lines.push_back(line); };
        options.cancel_event = cancel;
        options.on_clip = [&](const ClipProgress& progress) {
            run.clips.push_back(progress);
            if (on_step) on_step();
        };
        options.on_drive_checked = [&](const DriveRecordings& held, const std::string& error) {
            run.drive_checks.emplace_back(held, error);
            if (on_drive_checked) on_drive_checked();
            if (on_step) on_step();
        };
        options.adb_path = fs::path("/usr/bin/adb");
        options.site_id = SITE;
        options.troubleshooting_root = troubleshooting_;
        if (after) {
            options.wrap_adb = [after](std::shared_ptr<AdbBridge> inner) -> std::shared_ptr<AdbBridge> {
                return std::make_shared<WatchedBridge>(std::move(inner), after);
            };
        }
        run.summary = sync_recordings(options);
        return run;
    }

    // Approves and uploads a library recording through the service, as the window does.
    void upload(const std::string& unit) {
        const auto gateway = testing::gateway_for(access_);
        const std::string event =
            approve_recording(library_ / unit, gateway, [](const ApprovalDetails&) { return true; });
        DriveUploader uploader(SiteProfile{SITE, "ローカル", access_.origin}, temp_.path() / "uploads",
                               gateway, std::make_shared<HttpClient>(HttpClient::Options{access_.ca_cert}));
        uploader.upload_recording(library_ / unit, event);
        uploader.close();
    }

    // The same source reached afresh: after a replug the device has a new transport.
    DeviceSourceHandle reconnected(const DeviceSourceHandle& source) {
        auto adb = std::make_shared<Adb>(find_adb(fs::path("/usr/bin/adb")));
        EXPECT_EQ(adb->connect(), device_);
        auto copy = std::make_shared<DeviceSource>(*source);
        copy->adb = adb;
        copy->operation_lock = std::make_shared<std::mutex>();
        return copy;
    }

    std::string unit_of(const std::string& name) {
        return json::parse(read_file(host_root_ / name / "metadata.json")).at("unit_id");
    }

    testing::ServiceAccess unreachable_access() const {
        return {"https://127.0.0.1:9", access_.ca_cert, access_.token};
    }

    static inline testing::TempDir* suite_temp_ = nullptr;
    static inline testing::AdbEmulator* emulator_ = nullptr;
    static inline testing::LocalService* service_ = nullptr;
    static inline int counter_ = 0;
    testing::ServiceAccess access_;
    testing::TempDir temp_;
    fs::path library_, troubleshooting_, host_root_;
    std::string device_;
    std::vector<std::string> devices_;
};

class SyncSession : public SyncRoad {};

// Everything one connection of the glasses meets at once, and what one session makes of it.
TEST_F(SyncSession, DaridaSessionSortsEveryKindOfRecordingAndFinishesEarlierCuts) {
    plug_glasses();
    const std::string kept = call("add_darida_recording")["name"];
    const std::string saved = call("add_darida_recording")["name"];
    const std::string retiring = call("add_darida_recording")["name"];
    const std::string discarding = call("add_darida_recording")["name"];
    const SessionRun first = sync();
    ASSERT_EQ(first.summary.imported, 4);
    EXPECT_EQ(first.summary.other_site_recordings, 0);
    ASSERT_EQ(first.summary.sources.size(), 4u);
    for (const auto& name : {saved, retiring}) upload(unit_of(name));

    // Earlier cuts: a post-upload retirement and a user discard, each stopped right after the folder's
    // rename.
    const auto retiring_source = first.summary.sources.at(unit_of(retiring));
    const std::string discarded_unit = unit_of(discarding);
    const auto discard_source = first.summary.sources.at(discarded_unit);
    call("fail_shell", {{"action", "unplug_after"}, {"match", "&& mv -- "}});
    EXPECT_EQ(failure_of([&] { cleanup_uploaded_recording(retiring_source, drive_reader(access_)); }),
              COMMUNICATION_MESSAGE);
    plug_back();
    // The glasses came back on a new transport: the old session's transport no longer leads to them.
    EXPECT_FALSE(probe_transport(*first.summary.transport));
    call("fail_shell", {{"action", "unplug_after"}, {"match", "&& mv -- "}});
    EXPECT_EQ(failure_of([&] {
                  discard_unapproved_recording(reconnected(discard_source), library_ / discarded_unit);
              }),
              COMMUNICATION_MESSAGE);
    plug_back();
    const std::set<std::string> pending_names = entries(host_root_);
    EXPECT_EQ(pending_names.size(), 4u);
    EXPECT_FALSE(pending_names.contains(retiring) || pending_names.contains(discarding));

    // New arrivals: a new recording, an unfinished one, one of a site whose id starts like this one's.
    const std::string fresh = call("add_darida_recording")["name"];
    const std::string unfinished = call("add_darida_recording", {{"variant", "partial"}})["name"];
    const std::string foreign =
        call("add_darida_recording", {{"unit_id", "unit_local_tokyo_20260910T190000000Z_ABCDEFGH"}})["name"];
    const auto foreign_before = read_file(host_root_ / foreign / "metadata.json");
    const SessionRun session = sync();

    const auto& s = session.summary;
    EXPECT_EQ(s.imported, 1);
    EXPECT_EQ(s.existing, 1);
    EXPECT_EQ(s.incomplete, 1);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.cleaned, 2);  // the pending retirement and `saved`, which Drive holds
    EXPECT_EQ(s.cleanup_pending, 0);
    EXPECT_EQ(s.discard_pending, 0);
    EXPECT_EQ(s.local_cleaned, 2);  // the PC copies of both
    EXPECT_EQ(s.local_cleanup_pending, 0);
    EXPECT_EQ(s.other_site_recordings, 1);  // counted, and left as it was
    const std::set<std::string> units{unit_of(kept), unit_of(fresh)};
    std::set<std::string> sourced;
    for (const auto& [unit, source] : s.sources) sourced.insert(unit);
    EXPECT_EQ(sourced, units);
    EXPECT_EQ(entries(library_), units);
    EXPECT_EQ(entries(host_root_), (std::set<std::string>{kept, fresh, unfinished, foreign}));
    EXPECT_EQ(read_file(host_root_ / foreign / "metadata.json"), foreign_before);
    EXPECT_NE(
        std::find(session.lines.begin(), session.lines.end(), "前回削除を選んだ録画の削除を完了しました。"),
        session.lines.end());
    for (const auto& clip : session.clips) EXPECT_NE(clip.name, foreign);
    EXPECT_EQ(s.transport->serial, device_);
    EXPECT_TRUE(probe_transport(*s.transport));
    EXPECT_EQ(*s.device_root, ROOT);
}

TEST_F(SyncSession, DaridaDriveHeldRecordingIsRetiredAndItsPcCopyRemoved) {
    plug_glasses();
    const std::string name = call("add_darida_recording")["name"];
    ASSERT_EQ(sync().summary.imported, 1);
    const std::string unit = unit_of(name);
    upload(unit);
    const SessionRun run = sync();
    EXPECT_EQ(run.summary.cleaned, 1);
    EXPECT_EQ(run.summary.local_cleaned, 1);
    EXPECT_TRUE(run.summary.sources.empty());
    EXPECT_TRUE(entries(library_).empty());
    EXPECT_TRUE(entries(host_root_).empty());
    ASSERT_EQ(run.drive_checks.size(), 1u);
    EXPECT_TRUE(run.drive_checks[0].first.contains(unit));
    EXPECT_EQ(run.drive_checks[0].second, "");
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{"端末の録画を一覧にしています…（1 / 1）",
                                        "端末の録画がDriveに保存されているか確認しています…",
                                        "録画 1/1：Drive保存済みの録画を確認しています…",
                                        "録画 1/1：Driveに保存済みの録画を確認し、端末から削除しています…"}));
    ASSERT_FALSE(run.clips.empty());
    EXPECT_EQ(run.clips.back().state, ClipState::drive_saved);
    EXPECT_EQ(run.clips.back().unit_id, unit);
}

// The whole road of one recording without a window: session, approval, upload, the post-upload retirement and
// the PC copy's removal. Drive ends holding the device's bytes and nothing else holds them.
TEST_F(SyncSession, DaridaWholeRoadEndsWithTheBytesOnlyOnDrive) {
    plug_glasses();
    const std::string name = call("add_darida_recording")["name"];
    std::map<std::string, std::string> device_bytes;
    for (auto file : FILES)
        device_bytes[std::string(file)] = read_file(host_root_ / name / std::string(file));
    const SessionRun run = sync();
    ASSERT_EQ(run.summary.imported, 1);
    const std::string unit = unit_of(name);
    upload(unit);
    std::map<std::string, std::string> pc_bytes;
    for (const auto& file : entries(library_ / unit)) pc_bytes[file] = read_file(library_ / unit / file);
    const auto result = cleanup_uploaded_recording(run.summary.sources.at(unit), drive_reader(access_));
    EXPECT_EQ(std::get<CleanupResult>(result).unit_id, unit);
    EXPECT_TRUE(remove_uploaded_local_copy(library_, unit));
    EXPECT_TRUE(entries(host_root_).empty());
    EXPECT_TRUE(entries(library_).empty());
    const fs::path drive = fs::path(service_->ready().at("drive_dir").get<std::string>()) / SITE / unit;
    EXPECT_EQ(entries(drive), entries_of(pc_bytes));
    for (const auto& [file, bytes] : pc_bytes) EXPECT_EQ(read_file(drive / file), bytes) << file;
    device_bytes.erase("metadata.json");  // the PC writes its own; the recorded data is the device's
    for (const auto& [file, bytes] : device_bytes) EXPECT_EQ(read_file(drive / file), bytes) << file;
}

TEST_F(SyncSession, E2SessionRecoversDamagedRecordingsDeletesSavedOnesAndFinishesCuts) {
    plug_e2();
    const std::string kept = call("add_e2_recording")["name"];
    const std::string saved = call("add_e2_recording")["name"];
    const std::string deleting = call("add_e2_recording")["name"];
    const SessionRun first = sync();
    ASSERT_EQ(first.summary.imported, 3) << ::testing::PrintToString(first.lines);
    for (const auto& [unit, source] : first.summary.sources) {
        EXPECT_EQ(source->kind, SourceKind::e2_usb);
        EXPECT_EQ(source->site_id, SITE);
    }
    std::map<std::string, std::string> unit_by_name;
    for (const auto& [unit, source] : first.summary.sources) unit_by_name[source->name] = unit;
    for (const auto& name : {saved, deleting}) upload(unit_by_name.at(name));
    // A post-upload deletion cut right after its first rename on the card.
    call("fail_shell", {{"action", "unplug_after"}, {"match", "mv "}});
    EXPECT_NE(failure_of([&] {
                  cleanup_uploaded_recording(first.summary.sources.at(unit_by_name.at(deleting)),
                                             drive_reader(access_));
              }),
              "");
    plug_back();
    const std::string fresh = call("add_e2_recording")["name"];
    const std::string damaged = call("add_e2_recording", {{"variant", "missing"}})["name"];

    const SessionRun session = sync();
    const auto& s = session.summary;
    EXPECT_EQ(s.imported, 1);
    EXPECT_EQ(s.existing, 1);
    EXPECT_EQ(s.rejected, 1);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.cleaned, 2);  // the resumed deletion and `saved`
    EXPECT_EQ(s.cleanup_pending, 0);
    EXPECT_EQ(s.local_cleaned, 2);  // `saved` by its deletion, `deleting` by the sweep
    EXPECT_EQ(s.local_cleanup_pending, 0);
    std::set<std::string> expected{unit_by_name.at(kept)};
    for (const auto& [unit, source] : s.sources)
        if (source->name == fresh) expected.insert(unit);
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(s.sources.size(), 2u);
    EXPECT_EQ(entries(library_), expected);
    const std::set<std::string> on_card = entries(host_root_);
    EXPECT_TRUE(on_card.contains(kept) && on_card.contains(fresh) && on_card.contains(damaged));
    EXPECT_FALSE(on_card.contains(saved) || on_card.contains(deleting));
    const auto problem = std::find_if(session.clips.begin(), session.clips.end(),
                                      [&](const ClipProgress& c) { return c.name == damaged; });
    ASSERT_NE(problem, session.clips.end());
    EXPECT_EQ(problem->state, ClipState::rejected);
    ASSERT_TRUE(problem->path);
    EXPECT_TRUE(fs::is_directory(*problem->path));
    EXPECT_EQ(session.lines.front(), "E2の時計をPCの日時に合わせています…");
}

// A deletion cut by a power loss once its manifest was durable but before the recording moved: the next
// session's resumption moves it and completes it, and its look for recordings, served by the same card
// listing, must not take the moved recording for a damaged one.
TEST_F(SyncSession, E2RecordingMovedByTheResumptionIsNotLookedAtAgain) {
    plug_e2();
    const std::string name = call("add_e2_recording")["name"];
    const SessionRun first = sync();
    ASSERT_EQ(first.summary.imported, 1) << ::testing::PrintToString(first.lines);
    const auto source = first.summary.sources.begin()->second;
    upload(first.summary.sources.begin()->first);
    call("power_cut", {{"match", "then printf %s"}, {"nth", 1}, {"syncs", 2}});
    EXPECT_NE(failure_of([&] { cleanup_uploaded_recording(source, drive_reader(access_)); }), "");
    plug_back();
    ASSERT_TRUE(entries(host_root_).contains(name)) << "the cut leaves the recording in place";

    const SessionRun session = sync();
    EXPECT_EQ(session.summary.cleaned, 1) << ::testing::PrintToString(session.lines);
    EXPECT_EQ(session.summary.rejected, 0);
    EXPECT_EQ(session.summary.failed, 0);
    for (const auto& clip : session.clips) EXPECT_NE(clip.name, name) << static_cast<int>(clip.state);
    for (const auto& entry : entries(host_root_))
        EXPECT_EQ(entry.find(name), std::string::npos) << entry << ": the deletion left a trace";
    EXPECT_FALSE(fs::exists(troubleshooting_)) << "nothing was recovered for diagnosis";
}

// The session reads Drive once, early; its deletions come minutes later, after every import. Drive's copy
// changing by one byte after that read (before the card deletion, or between it and the PC copy's removal)
// must leave the recording where Drive's changed copy cannot stand in for it.
TEST_F(SyncSession, E2DeletionsAskDriveAfreshNotTheSessionsEarlyRead) {
    struct Case {
        const char* why;
        bool after_card_deletion;  // else right after the session's read
    };
    for (const Case c : {Case{"changed before the card deletion", false},
                         Case{"changed before the PC copy's removal", true}}) {
        plug_e2();
        call("add_e2_recording");
        const SessionRun first = sync();
        ASSERT_EQ(first.summary.imported, 1) << c.why;
        const std::string unit = first.summary.sources.begin()->first;
        upload(unit);
        const auto card = entries(host_root_);
        const auto corrupt = [&] {
            service_->control("drive-corrupt",
                              {{"siteId", SITE}, {"unitId", unit}, {"path", "Camera0/video.mp4"}});
        };
        const SessionRun run = c.after_card_deletion
                                   ? sync(nullptr,
                                          [&](const std::vector<std::string>& arguments) {
                                              if (arguments.back().ends_with("printf finished")) corrupt();
                                          })
                                   : sync(nullptr, {}, std::nullopt, corrupt);
        EXPECT_EQ(run.summary.cleaned, c.after_card_deletion ? 1 : 0) << c.why;
        EXPECT_EQ(run.summary.cleanup_pending, c.after_card_deletion ? 0 : 1) << c.why;
        EXPECT_EQ(run.summary.local_cleaned, 0) << c.why;
        if (!c.after_card_deletion) {
            EXPECT_EQ(entries(host_root_), card) << c.why;
        }
        EXPECT_EQ(entries(library_ / unit).size(), 7u) << c.why << ": the PC copy stays whole";
        EXPECT_TRUE(fs::is_regular_file(library_ / unit / "Camera0" / "video.mp4")) << c.why;
        fs::remove_all(library_);
        emulator_->request("remove_device", {{"device", device_}});
    }
}

// The user's discard of an imported recording, cut right after its move to the pending name (the window's
// job ends there with an error, the review copy still in the library). The next session finishes the discard
// on the card, and with it removes the review copy the user asked to delete: only that one, only while it
// holds the bytes the discard compared, and never on a manifest of an older build, which names no unit.
TEST_F(SyncSession, E2DiscardFinishedByTheNextSessionTakesTheReviewCopyWithIt) {
    struct Case {
        const char* why;
        std::function<void(const fs::path& copy, const fs::path& manifest)> change;
        bool copy_goes;
    };
    const Case cases[] = {
        {"as the cut left it", [](const fs::path&, const fs::path&) {}, true},
        {"the copy changed by one byte since the discard",
         [](const fs::path& copy, const fs::path&) {
             std::string bytes = read_file(copy / "Camera0" / "video.mp4");
             bytes[bytes.size() / 2] ^= 0x01;
             testing::write_file(copy / "Camera0" / "video.mp4", bytes);
         },
         false},
        {"an older build's manifest, naming no unit",
         [](const fs::path&, const fs::path& manifest) {
             json content = json::parse(read_file(manifest));
             ASSERT_TRUE(content.contains("unit_id"));
             content.erase("unit_id");
             testing::write_file(manifest, content.dump());
         },
         false},
    };
    for (const auto& c : cases) {
        plug_e2();
        call("add_e2_recording");
        const std::string kept = call("add_e2_recording")["name"];
        const SessionRun first = sync();
        ASSERT_EQ(first.summary.imported, 2) << c.why;
        DeviceSourceHandle source;
        for (const auto& [unit, candidate] : first.summary.sources)
            if (candidate->name != kept) source = candidate;
        const std::string unit = source->unit_id;
        call("fail_shell", {{"action", "unplug_after"}, {"match", "mv "}});
        EXPECT_NE(failure_of([&] { discard_unapproved_recording(source, library_ / unit); }), "") << c.why;
        plug_back();
        fs::path manifest;
        for (const auto& name : entries(host_root_))
            if (name.starts_with(".e2-manifest-discard-")) manifest = host_root_ / name;
        ASSERT_FALSE(manifest.empty()) << c.why << ": the cut came after the move";
        c.change(library_ / unit, manifest);

        const SessionRun run = sync();
        EXPECT_EQ(run.summary.cleaned, 1) << c.why;
        for (const auto& name : entries(host_root_))
            EXPECT_TRUE(name == kept || name == "e2") << c.why << ": " << name << " is left on the card";
        EXPECT_EQ(fs::exists(library_ / unit), !c.copy_goes) << c.why;
        EXPECT_EQ(entries(library_).size(), c.copy_goes ? 1u : 2u) << c.why << ": the other copy stays";
        if (!c.copy_goes) {
            EXPECT_EQ(entries(library_ / unit).size(), 7u) << c.why << ": the kept copy stays whole";
        }
        fs::remove_all(library_);
        emulator_->request("remove_device", {{"device", device_}});
    }
}

// A card reporting I/O errors: its message is logged, the interrupted deletion stays as it is, imports go on.
TEST_F(SyncSession, E2CardWithErrorsKeepsPendingDeletionsAndStillImports) {
    plug_e2();
    const std::string uploaded = call("add_e2_recording")["name"];
    const SessionRun first = sync();
    ASSERT_EQ(first.summary.imported, 1);
    const auto source = first.summary.sources.begin()->second;
    upload(source->unit_id);
    call("fail_shell", {{"action", "unplug_after"}, {"match", "mv "}});
    EXPECT_NE(failure_of([&] { cleanup_uploaded_recording(source, drive_reader(access_)); }), "");
    plug_back();
    const std::string fresh = call("add_e2_recording")["name"];
    call("set_dmesg", {{"text", "[  12.345678] Buffer I/O error on dev mmcblk0p1, logical block 2048\n"}});
    const auto card_before = entries(host_root_);

    const SessionRun run = sync();
    EXPECT_EQ(run.summary.cleaned, 0);
    EXPECT_EQ(run.summary.imported, 1);
    EXPECT_NE(
        std::find(
            run.lines.begin(), run.lines.end(),
            "SDカードとの読み書きでエラーが検出されました。原本を保持し、カードをMacで確認してください。"),
        run.lines.end());
    EXPECT_EQ(entries(host_root_), card_before);
    ASSERT_EQ(run.summary.sources.size(), 1u);
    EXPECT_EQ(run.summary.sources.begin()->second->name, fresh);
    // The PC copy of the uploaded one goes by the sweep: Drive holds exactly its bytes.
    EXPECT_EQ(entries(library_), std::set<std::string>{run.summary.sources.begin()->first});
}

// The service cannot be reached during the Drive check: imports go on, a pending retirement waits, and
// nothing is deleted on the device or the PC.
TEST_F(SyncSession, OfflineSessionImportsAndDeletesNothing) {
    plug_glasses();
    const auto unreachable = unreachable_access();
    const std::string held_name = call("add_darida_recording")["name"];
    ASSERT_EQ(sync().summary.imported, 1);
    const std::string held_unit = unit_of(held_name);
    upload(held_unit);
    const SessionRun before = sync({}, {}, unreachable);
    EXPECT_EQ(before.summary.existing, 1);  // re-verified and kept: Drive could not be asked
    EXPECT_EQ(before.summary.cleaned, 0);
    call("fail_shell", {{"action", "unplug_after"}, {"match", "&& mv -- "}});
    EXPECT_EQ(failure_of([&] {
                  cleanup_uploaded_recording(before.summary.sources.at(held_unit), drive_reader(access_));
              }),
              COMMUNICATION_MESSAGE);
    plug_back();
    const std::string fresh = call("add_darida_recording")["name"];
    const auto card_before = entries(host_root_);

    const SessionRun run = sync({}, {}, unreachable);
    EXPECT_EQ(run.summary.imported, 1);
    EXPECT_EQ(run.summary.cleanup_pending, 1);
    EXPECT_EQ(run.summary.cleaned, 0);
    EXPECT_EQ(run.summary.local_cleaned, 0);
    EXPECT_EQ(run.summary.sources.size(), 1u);
    EXPECT_EQ(entries(host_root_), card_before);
    EXPECT_EQ(entries(library_), (std::set<std::string>{held_unit, unit_of(fresh)}));
    ASSERT_EQ(run.drive_checks.size(), 1u);
    EXPECT_TRUE(run.drive_checks[0].first.empty());
    EXPECT_EQ(run.drive_checks[0].second, DRIVE_READ_MESSAGE);
    const auto pending = std::find_if(run.clips.begin(), run.clips.end(), [](const ClipProgress& c) {
        return c.state == ClipState::cleanup_pending;
    });
    ASSERT_NE(pending, run.clips.end());
    EXPECT_EQ(pending->name, held_name);
    EXPECT_EQ(pending->error, DRIVE_READ_MESSAGE);
    EXPECT_EQ(pending->unit_id, held_unit);
}

// One new recording: the log lines and the reports of the session, in order.
TEST_F(SyncSession, OneNewRecordingLogsAndReportsInOrder) {
    plug_glasses();
    const auto made = call("add_darida_recording");
    const std::string name = made["name"];
    std::uint64_t bytes = 0;
    for (const auto& [file, entry] : made["files"].items())
        if (std::find(FILES.begin(), FILES.end(), file) != FILES.end())
            bytes += entry["size"].get<std::uint64_t>();
    const SessionRun run = sync();
    std::vector<std::string> expected{
        "端末の録画を一覧にしています…（1 / 1）", "端末の録画がDriveに保存されているか確認しています…",
        "録画 1/1 を確認しています…",
        "録画 1/1：録画を取り込んでいます…（" + gigabytes_text(bytes) + " GB）"};
    for (int part = 1; part <= 4; ++part)
        expected.push_back("録画 1/1：録画データをコピーしています…（" + std::to_string(part) + "/4）");
    expected.push_back("録画 1/1：端末の録画と、PCにコピーしたデータが一致するか確認しています…");
    expected.push_back("録画 1/1：録画をPCに保存しました。");
    EXPECT_EQ(run.lines, expected);
    // While the files are copied, "importing" comes again with the bytes on the PC so far: from none to all,
    // never backwards.
    std::vector<std::tuple<ClipState, int, int>> reports;
    // (The total is of the files as copied: metadata.json has gained its unit id on the device by then.)
    std::vector<std::uint64_t> copied;
    std::uint64_t copy_total = 0;
    for (const auto& clip : run.clips) {
        if (clip.state == ClipState::importing && clip.bytes_total > 0) {
            if (copy_total == 0) copy_total = clip.bytes_total;
            EXPECT_EQ(clip.bytes_total, copy_total);
            copied.push_back(clip.bytes_done);
        }
        const std::tuple<ClipState, int, int> report{clip.state, clip.position, clip.total};
        if (reports.empty() || reports.back() != report) reports.push_back(report);
    }
    ASSERT_GE(copied.size(), 2u);
    EXPECT_EQ(copied.front(), 0u);
    EXPECT_EQ(copied.back(), copy_total);
    EXPECT_GE(copy_total, bytes);
    EXPECT_TRUE(std::is_sorted(copied.begin(), copied.end()));
    EXPECT_EQ(reports, (std::vector<std::tuple<ClipState, int, int>>{{ClipState::discovering, 0, 0},
                                                                     {ClipState::discovering, 1, 1},
                                                                     {ClipState::importing, 1, 1},
                                                                     {ClipState::verifying, 1, 1},
                                                                     {ClipState::ready, 1, 1}}));
    EXPECT_EQ(run.summary.imported, 1);
    EXPECT_EQ(run.summary.sources.size(), 1u);
}

// The work list looks at every recording first and writes unit ids after: a write goes ahead only while the
// recording's metadata.json is the file that look read, so nothing the device wrote in between is
// overwritten. Glasses that print another name for themselves than the one they give the server are asked of
// the server instead, and import as any others.
TEST_F(SyncSession, UnitIdIsWrittenOnlyOverTheMetadataTheWorkListRead) {
    const struct {
        const char* label;
        bool rewritten;        // the app rewrites the second recording's metadata.json after the look
        const char* own_name;  // what "getprop ro.serialno" prints, when not the serial
        int imported, failed;
    } cases[] = {
        {"metadata rewritten after the look", true, nullptr, 1, 1},
        {"glasses naming themselves otherwise", false, "SOMEONE-ELSE", 2, 0},
    };
    for (const auto& c : cases) {
        plug_glasses();
        call("add_darida_recording");
        const std::string second = call("add_darida_recording")["name"];
        const fs::path metadata = host_root_ / second / "metadata.json";
        if (c.own_name) {
            write_file(emulator_->host_path(device_, "/.adbemu/props"),
                       std::string("ro.serialno=") + c.own_name + "\n");
        }
        if (c.rewritten) {
            call("change_file",
                 {{"path", ROOT + "/" + second + "/metadata.json"},
                  {"how", "append"},
                  {"text", "\n"},
                  {"defer", {{"event", "shell"}, {"match", "echo :serial"}, {"when", "after"}}}});
        }
        std::vector<std::string> sent;
        const SessionRun run = sync(nullptr, [&](const std::vector<std::string>& arguments) {
            sent.push_back(arguments.at(0) == "shell" ? arguments.at(1) : arguments.at(0));
        });
        EXPECT_EQ(run.summary.imported, c.imported) << c.label;
        EXPECT_EQ(run.summary.failed, c.failed) << c.label;
        if (c.rewritten) {
            const auto error = std::find_if(run.clips.begin(), run.clips.end(), [](const ClipProgress& clip) {
                return clip.state == ClipState::error;
            });
            ASSERT_NE(error, run.clips.end()) << c.label;
            EXPECT_EQ(error->name, second) << c.label;
            EXPECT_EQ(error->error, INFO_CHANGED_MESSAGE) << c.label;
            // The app's file as it wrote it: no unit id, not replaced.
            const std::string text = read_file(metadata);
            EXPECT_TRUE(text.ends_with("}\n\n")) << c.label;
            EXPECT_FALSE(json::parse(text).contains("unit_id")) << c.label;
        } else {
            EXPECT_TRUE(json::parse(read_file(metadata)).contains("unit_id")) << c.label;
            // The server's word, asked since the device's own did not settle it.
            EXPECT_NE(std::find(sent.begin(), sent.end(), "get-serialno"), sent.end()) << c.label;
        }
        emulator_->call("unplug", {{"device", device_}});
    }
}

// Glasses without a recordings folder: nothing to ask Drive about, and the session still names the device.
TEST_F(SyncSession, EmptyDeviceNeverAsksDrive) {
    plug_glasses();
    emulator_->call("run", {{"device", device_}, {"command", "rm -rf " + ROOT}});
    int reads = 0;
    SyncOptions options;
    options.output = library_;
    options.adb_path = fs::path("/usr/bin/adb");
    options.drive_reader = [&](const std::set<std::string>&) {
        ++reads;
        return DriveRecordings();
    };
    std::optional<std::string> checked;
    options.on_drive_checked = [&](const DriveRecordings& held, const std::string& error) {
        EXPECT_TRUE(held.empty());
        checked = error;
    };
    const SyncSummary summary = sync_recordings(options);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(checked, "");
    EXPECT_EQ(summary.imported + summary.existing + summary.incomplete + summary.failed + summary.cleaned, 0);
    ASSERT_TRUE(summary.transport);
    EXPECT_EQ(summary.transport->serial, device_);
    EXPECT_EQ(summary.device_root, ROOT);
}

// The server's device list, which the window watches for glasses pulled and plugged back: it names them by
// serial with their state, drops them when pulled, and lists them again when plugged back on a new transport.
TEST_F(SyncSession, DeviceListFollowsGlassesPulledAndPluggedBack) {
    plug_glasses();
    Adb first(find_adb(fs::path("/usr/bin/adb")));
    ASSERT_EQ(first.connect(), device_);  // starts the server as the window's first contact does
    EXPECT_TRUE(lists_usable(list_devices(), device_));

    call("unplug");
    EXPECT_FALSE(lists_usable(list_devices(), device_));
    EXPECT_TRUE(list_devices().empty());

    // Plugged back but not yet allowed on the device: listed, not usable.
    plug_back();
    call("set_state", {{"state", "unauthorized"}});
    EXPECT_EQ(list_devices(), (std::vector<ListedDevice>{{device_, "unauthorized"}}));
    EXPECT_FALSE(lists_usable(list_devices(), device_));
    call("set_state", {{"state", "device"}});
    EXPECT_TRUE(lists_usable(list_devices(), device_));
    EXPECT_FALSE(lists_usable(list_devices(), device_ + "X"));

    // The same serial is a new connection: a new transport, which the old pinning no longer reaches.
    Adb again(find_adb(fs::path("/usr/bin/adb")));
    ASSERT_EQ(again.connect(), device_);
    EXPECT_NE(again.transport_id(), first.transport_id());
    EXPECT_FALSE(probe_transport({"/usr/bin/adb", std::to_string(*first.transport_id()), device_}));
}

// Another pair of glasses on the same port between the listing and the retirement: nothing is deleted on
// either, and the recording waits for the next connection.
TEST_F(SyncSession, CableSwappedBeforeTheRetirementDeletesNothing) {
    plug_glasses();
    // A server restart numbers transports from 1 again: a pinned "-t 1" then reaches whichever device got 1.
    emulator_->call("restart_server", {{"order", {device_}}});
    const std::string name = call("add_darida_recording")["name"];
    ASSERT_EQ(sync().summary.imported, 1);
    const std::string unit = unit_of(name);
    upload(unit);
    const std::string original = device_;
    const auto card_before = entries(host_root_);
    const SyncSummary first = sync({}, {}, unreachable_access()).summary;
    const auto& first_sources = first.sources;
    const std::string other = "OTHER" + std::to_string(++counter_);
    devices_.push_back(other);
    // The session's Drive read is done and the work list stands; the next device command is the retirement's.
    const auto swap = [&] {
        emulator_->call(
            "replace",
            {{"device", original}, {"kind", "darida"}, {"serial", other}, {"packages", {PACKAGE}}});
        const auto ids = emulator_->call("restart_server", {{"order", {other}}})["transport_ids"];
        EXPECT_EQ(std::to_string(ids.at(other).get<std::uint64_t>()), first.transport->transport_id);
    };
    bool swapped = false;
    const SessionRun run = sync({}, {}, std::nullopt, [&] {
        swapped = true;
        swap();
    });
    EXPECT_TRUE(swapped);
    EXPECT_EQ(run.summary.cleanup_pending, 1);
    EXPECT_EQ(run.summary.cleaned, 0);
    EXPECT_EQ(entries(host_root_), card_before);
    EXPECT_EQ(entries(library_), (std::set<std::string>{unit}));
    const auto pending = std::find_if(run.clips.begin(), run.clips.end(), [](const ClipProgress& c) {
        return c.state == ClipState::cleanup_pending;
    });
    ASSERT_NE(pending, run.clips.end());
    EXPECT_EQ(pending->error, DEVICE_CHANGED_MESSAGE);
    // The device operations refuse the swapped transport the same way, before any other device command.
    emulator_->call("history", {{"device", other}, {"clear", true}});
    const auto source = first_sources.at(unit);
    EXPECT_EQ(failure_of([&] { cleanup_uploaded_recording(source, drive_reader(access_)); }),
              DEVICE_CHANGED_MESSAGE);
    EXPECT_EQ(failure_of([&] { discard_unapproved_recording(source, library_ / unit); }),
              LINK_CHANGED_MESSAGE);
    EXPECT_TRUE(emulator_->call("history", {{"device", other}})["entries"].empty());
    EXPECT_EQ(entries(host_root_), card_before);
}

// The cable goes to another device of the same kind, which takes the pinned transport id, while the session
// works through its list: the session stops with the changed-device message. Nothing the other device lacks
// is reported as a problem of the first one's recordings, no diagnostic copy is made under the first serial,
// and nothing is imported.
TEST_F(SyncSession, ACableSwapStopsTheSessionBeforeAnythingIsReportedOrImported) {
    const struct {
        const char* kind;
        std::function<void()> plug;
        json damaged;
        ClipState swap_at;  // the swap happens when the first recording reaches this state
    } cases[] = {
        {"darida", [this] { plug_glasses(); }, {{"variant", "failure"}}, ClipState::incomplete},
        {"e2", [this] { plug_e2(); }, {{"variant", "missing"}}, ClipState::discovering},
    };
    for (const auto& c : cases) {
        c.plug();
        emulator_->call("restart_server", {{"order", {device_}}});
        // The first recording is whole; the swap comes as it is listed, before the others are looked at.
        const std::string first =
            call(c.kind == std::string("e2") ? "add_e2_recording" : "add_darida_recording",
                 c.kind == std::string("e2") ? json::object() : json{{"variant", "failure"}})["name"];
        call(c.kind == std::string("e2") ? "add_e2_recording" : "add_darida_recording", c.damaged);
        call(c.kind == std::string("e2") ? "add_e2_recording" : "add_darida_recording");
        const std::string original = device_;
        const std::string other = "OTHER" + std::to_string(++counter_);
        devices_.push_back(other);
        json plug = {{"device", original}, {"kind", c.kind}, {"serial", other}};
        if (c.kind == std::string("darida")) plug["packages"] = {PACKAGE};
        const fs::path card_root = host_root_;
        const auto card = entries(card_root);
        bool swapped = false;
        std::vector<ClipProgress> clips;
        const auto swap = [&] {
            if (swapped || clips.empty() || clips.back().name != first || clips.back().state != c.swap_at)
                return;
            swapped = true;
            emulator_->call("replace", plug);
            emulator_->call("restart_server", {{"order", {other}}});
        };
        SyncOptions options;
        options.output = library_;
        options.drive_reader = drive_reader(access_);
        options.on_clip = [&](const ClipProgress& progress) {
            clips.push_back(progress);
            swap();
        };
        options.adb_path = fs::path("/usr/bin/adb");
        options.site_id = SITE;
        options.troubleshooting_root = troubleshooting_;
        EXPECT_EQ(failure_of([&] { sync_recordings(options); }), DEVICE_CHANGED_MESSAGE) << c.kind;
        EXPECT_TRUE(swapped) << c.kind;
        for (const auto& clip : clips) {
            const bool listing = clip.name == first && clip.state == c.swap_at;
            EXPECT_TRUE(listing) << c.kind << " " << clip.name << " " << state_name(clip.state) << " "
                                 << clip.error;
        }
        for (const auto& name : entries(library_))
            EXPECT_FALSE(name.starts_with("unit_")) << c.kind << " " << name;
        EXPECT_TRUE(entries(troubleshooting_).empty()) << c.kind;
        EXPECT_EQ(entries(card_root), card) << c.kind;
        emulator_->request("remove_device", {{"device", other}});
    }
}

}  // namespace
}  // namespace merovane

namespace merovane {
namespace {

// A session cancelled after each of its device commands in turn, then a second session on the same device:
// together they always end with the new recording imported once, the Drive-held original and the pending
// discard gone, and nothing else changed or left behind.
class SyncCancel : public SyncRoad {
  protected:
    struct Device {
        std::string fresh, fresh_unit, held, discarded;
    };

    Device prepare() {
        plug_glasses();
        Device made;
        made.fresh = call("add_darida_recording")["name"];
        const std::string held_unit = "unit_local_20260910T190500079Z_ABCDEFGH";
        made.held = call("add_darida_recording", {{"unit_id", held_unit}, {"site_id", SITE}})["name"];
        json files = json::object();
        for (auto file : FILES)
            files[std::string(file)] = {{"source", (host_root_ / made.held / std::string(file)).string()}};
        service_->control("drive-put", {{"siteId", SITE}, {"unitId", held_unit}, {"files", files}});
        // A discard the user confirmed, cut right after the rename that records the decision.
        const std::string discard_unit = "unit_local_20260910T190600079Z_ABCDEFGH";
        made.discarded = call("add_darida_recording", {{"unit_id", discard_unit}, {"site_id", SITE}})["name"];
        FileDigests expected;
        for (auto file : FILES) {
            const fs::path path = host_root_ / made.discarded / std::string(file);
            expected[std::string(file)] = {static_cast<std::int64_t>(fs::file_size(path)), checksum(path)};
        }
        Adb adb(find_adb(fs::path("/usr/bin/adb")));
        EXPECT_EQ(adb.connect(), device_);
        call("fail_shell", {{"action", "unplug_after"}, {"match", "&& mv -- "}});
        EXPECT_EQ(failure_of([&] { discard_recording(adb, ROOT, made.discarded, discard_unit, expected); }),
                  COMMUNICATION_MESSAGE);
        plug_back();
        return made;
    }

    void expect_finished(const Device& made, const std::string& label) {
        EXPECT_EQ(entries(host_root_), std::set<std::string>{made.fresh}) << label;
        const std::string unit = unit_of(made.fresh);
        EXPECT_EQ(entries(library_), std::set<std::string>{unit}) << label;
        for (auto file : FILES) {
            if (file == "metadata.json") continue;
            EXPECT_EQ(read_file(library_ / unit / std::string(file)),
                      read_file(host_root_ / made.fresh / std::string(file)))
                << label << " " << file;
        }
        const fs::path staging = library_.parent_path() / ".library-importing";
        EXPECT_EQ(entries(staging), std::set<std::string>{"import.lock"}) << label;
    }

    void reset_device() {
        emulator_->request("remove_device", {{"device", device_}});
        fs::remove_all(library_);
        fs::remove_all(library_.parent_path() / ".library-importing");
        service_->control("reset");
        access_ = {service_->https_origin(), service_->ca_cert(),
                   service_->control("issue-token").at("token")};
    }
};

// Cancels after the device command that ends a step of the session: a command after which the session reports
// a recording's new state or its Drive check before its next device command, the first and the last
// (MEROVANE_CANCEL_CUTS=every takes every device command instead; the table is sampled as every cut table
// is).
TEST_F(SyncCancel, CancelAtStepBoundariesLosesAndDuplicatesNothing) {
    std::vector<int> steps_before;  // per device command: the session's reports before it ended
    int steps = 0;
    {
        const Device made = prepare();
        const SessionRun whole = sync(
            nullptr, [&](const std::vector<std::string>&) { steps_before.push_back(steps); }, std::nullopt,
            {}, [&] { ++steps; });
        EXPECT_EQ(whole.summary.imported, 1);
        EXPECT_EQ(whole.summary.cleaned, 1);
        EXPECT_EQ(whole.summary.discard_pending, 0);
        expect_finished(made, "uncancelled");
        reset_device();
    }
    const int commands = static_cast<int>(steps_before.size());
    ASSERT_GT(commands, 10);
    steps_before.push_back(steps);
    const char* chosen = std::getenv("MEROVANE_CANCEL_CUTS");
    const bool every = chosen && std::string(chosen) == "every";
    std::vector<int> boundaries;
    for (int n = 1; n <= commands; ++n) {
        if (every || n == 1 || n == commands || steps_before[n] != steps_before[n - 1])
            boundaries.push_back(n);
    }
    std::vector<int> cuts;
    for (const int row : testing::sample_cuts("sync cancel table", static_cast<int>(boundaries.size())).cuts)
        cuts.push_back(boundaries[static_cast<std::size_t>(row - 1)]);
    std::map<std::string, int> outcomes;
    for (const int n : cuts) {
        const std::string label =
            "cancelled after command " + std::to_string(n) + " of " + std::to_string(commands);
        const Device made = prepare();
        CancelEvent cancel;
        int seen = 0;
        std::string first;
        try {
            sync(&cancel, [&](const std::vector<std::string>&) {
                if (++seen == n) cancel.set();
            });
            first = "summary";
        } catch (const ImportCancelled&) {
            first = "cancelled";
        } catch (const ImportFailure& failure) {
            ADD_FAILURE() << label << ": " << failure.message();
        }
        ++outcomes[first];
        const SessionRun second = sync();
        EXPECT_EQ(second.summary.failed, 0) << label;
        EXPECT_EQ(second.summary.cleanup_pending + second.summary.discard_pending, 0) << label;
        expect_finished(made, label);
        reset_device();
    }
    std::cout << "device commands per session: " << commands << "; cancelled after " << cuts.size()
              << " of them; first sessions ended: " << outcomes["cancelled"] << " cancelled, "
              << outcomes["summary"] << " with a summary\n";
    EXPECT_GT(outcomes["cancelled"], 0);
}

}  // namespace
}  // namespace merovane
