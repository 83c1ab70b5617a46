// E2 verified deletion end to end: the real adb client against the emulated ADB server, whose virtual E2 runs
// every command in a real shell. The power-cut table cuts the power inside each durable step of the protocol,
// plugs the device back and lets the next connection's resumption finish: the card must end with the
// recording intact and listed, or with nothing left of it, and the emulator's auditor, judging every
// destructive step against the files the test itself put on the card, must find that only those files went,
// with their own bytes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "core/adb.h"
#include "core/checksum.h"
#include "e2/deletion.h"
#include "e2/deletion_commands.h"
#include "e2/deletion_manifest.h"
#include "e2/deletion_requests.h"
#include "e2/usb_device.h"
#include "e2/usb_import.h"
#include "e2/usb_recording.h"
#include "support/adb_emulator.h"
#include "support/cut_sample.h"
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
// The unit an interrupted "delete" written by these tests names in its manifest.
const std::string UNIT = "unit_site_demo_20240501T093015250Z_FW39XE2Z";

struct Files {
    SizeMap sizes;
    HashMap hashes;
};

Files files_of(const json& reply) {
    Files files;
    for (const auto& [path, entry] : reply["files"].items()) {
        files.sizes[path] = entry["size"].get<std::int64_t>();
        files.hashes[path] = entry["sha256"].get<std::string>();
    }
    return files;
}

class E2DeletionRoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suite_temp_ = new testing::TempDir();
        emulator_ = new testing::AdbEmulator(suite_temp_->path() / "emulator");
    }
    static void TearDownTestSuite() {
        delete emulator_;
        delete suite_temp_;
        emulator_ = nullptr;
        suite_temp_ = nullptr;
    }
    void SetUp() override { fresh_device(); }
    void TearDown() override {
        emulator().request("audit_stop");
        emulator().request("remove_device", {{"device", device_}});
    }

    // A new E2 with an empty card, and an Adb pinned to it.
    void fresh_device() {
        if (!device_.empty()) emulator().request("remove_device", {{"device", device_}});
        device_ = "E2DEL" + std::to_string(++counter_);
        emulator().call("plug", testing::AdbEmulator::e2_plug(SERIAL, device_));
        connect();
    }
    // Plugs the device back after a cut (same card, new transport) and pins a new Adb, as the next
    // connection does.
    void plug_back() {
        emulator().call("plug", {{"device", device_}});
        connect();
    }
    void connect() {
        adb_ = std::make_unique<Adb>(find_adb(fs::path("/usr/bin/adb")), &cancel_);
        ASSERT_EQ(adb_->connect(), SERIAL);
    }

    static testing::AdbEmulator& emulator() { return *emulator_; }
    json call(const std::string& verb, json arguments = json::object()) {
        arguments["device"] = device_;
        return emulator().call(verb, arguments);
    }
    Files add_recording(json arguments = json::object()) {
        return files_of(call("add_e2_recording", std::move(arguments)));
    }
    fs::path card() { return emulator().host_path(device_, "/customer/sd"); }
    AdbBridge& adb() { return *adb_; }

    // Names on the card other than the start-up folder.
    std::set<std::string> card_entries() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(card())) {
            if (entry.path().filename() != "e2") names.insert(entry.path().filename().string());
        }
        return names;
    }

    // The recording folder holds exactly the given files with their sizes and SHA-256, and nothing of a
    // deletion is left beside it.
    void expect_intact(const Files& files, const std::string& why) {
        EXPECT_EQ(card_entries(), std::set<std::string>{NAME}) << why;
        std::set<std::string> found;
        const fs::path folder = card() / NAME;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string relative = entry.path().lexically_relative(folder).generic_string();
            found.insert(relative);
            ASSERT_TRUE(files.sizes.contains(relative)) << why << ": " << relative;
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(entry.path())), files.sizes.at(relative))
                << why;
            EXPECT_EQ(checksum(entry.path()), files.hashes.at(relative)) << why << ": " << relative;
        }
        EXPECT_EQ(found.size(), files.sizes.size()) << why;
        EXPECT_EQ(clip_names(adb()), std::vector<std::string>{NAME}) << why;
    }

    void expect_gone(const std::string& why) { EXPECT_EQ(card_entries(), std::set<std::string>{}) << why; }

    // What may go is computed from the fixture, never from the program's commands: the files the test put on
    // the card, with their bytes (which Drive, or the reviewed PC copy, holds in these tests). From here on
    // the emulator's auditor sees every destructive step of every device command with the bytes it destroyed,
    // and passes it only when it destroys one of these files with exactly these bytes, a folder already
    // emptied, or a deletion manifest.
    void watch_removals(const Files& files) {
        json allowed = json::object();
        for (const auto& [file, size] : files.sizes)
            allowed[file] = {{"size", size}, {"sha256", files.hashes.at(file)}};
        emulator().call("audit_start");
        emulator().call("audit_discard", {{"device", device_}, {"name", NAME}, {"files", allowed}});
    }

    // Nothing but what watch_removals allows was destroyed since; with `recording_went`, files of the
    // recording were among it.
    void expect_only_verified_removals(const std::string& why, bool recording_went = true) {
        const json report = emulator().call("audit_report", {{"clear", true}});
        emulator().call("audit_stop");
        int removed = 0;
        for (const auto& event : report["events"])
            if (event["verdict"] == "discard") ++removed;
        EXPECT_TRUE(report["violations"].empty()) << why << ": " << report["violations"].dump();
        if (recording_went) {
            EXPECT_GT(removed, 0) << why;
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

// The Drive record of a recording whose device files are `files`, as the service lists it.
DriveRecording drive_record(const std::string& unit_id, const Files& files) {
    DriveRecording saved{unit_id, "folder-1", unit_id, json::object(), ""};
    for (const auto& [file, size] : files.sizes) {
        saved.files[file] = {{"size", size}, {"sha256", files.hashes.at(file)}};
    }
    saved.files["metadata.json"] = {{"size", 1234}, {"sha256", std::string(64, 'e')}};
    return saved;
}

// A Drive that holds these files under whichever unit it is asked about: the resumption of an interrupted
// "delete" asks it before removing anything.
DriveRecordReader drive_holding(const Files& files) {
    return [files](const std::string& unit) -> std::optional<DriveRecording> {
        return drive_record(unit, files);
    };
}

// ---- the two entry points
// ----------------------------------------------------------------------------------------------

class E2Deletion : public E2DeletionRoad {};

TEST_F(E2Deletion, UploadedRecordingIsGoneAndEveryRemovalWasVerifiedFirst) {
    const Files files = add_recording();
    const auto identity = describe(adb(), NAME, SITE);
    ASSERT_TRUE(identity);
    watch_removals(files);
    EXPECT_EQ(delete_uploaded_recording(adb(), NAME, identity->unit_id, SITE, drive_holding(files)),
              "deleted");
    expect_gone("delete");
    expect_only_verified_removals("delete");
    EXPECT_EQ(finish_pending_deletions(adb()), 0);
}

TEST_F(E2Deletion, DriveRecordThatDiffersKeepsTheRecordingUntouched) {
    const Files files = add_recording();
    const auto identity = describe(adb(), NAME, SITE);
    ASSERT_TRUE(identity);
    auto one_hash = drive_record(identity->unit_id, files);
    one_hash.files["Sensors/gyro.csv"]["sha256"] = sha256_hex("other");
    auto one_size = drive_record(identity->unit_id, files);
    one_size.files["id.txt"]["size"] = files.sizes.at("id.txt") + 1;
    auto no_metadata = drive_record(identity->unit_id, files);
    no_metadata.files.erase("metadata.json");
    auto text_size = drive_record(identity->unit_id, files);
    text_size.files["id.txt"]["size"] = std::to_string(files.sizes.at("id.txt"));
    const std::pair<DriveRecording, std::string> cases[] = {
        {one_hash, DRIVE_DIFFERS_MESSAGE},
        {one_size, DRIVE_DIFFERS_MESSAGE},
        {text_size, DRIVE_DIFFERS_MESSAGE},
        {no_metadata, DRIVE_FILE_MISSING_MESSAGE},
    };
    call("history", {{"clear", true}});
    for (const auto& [saved, message] : cases) {
        EXPECT_EQ(failure_of([&] {
                      delete_uploaded_recording(adb(), NAME, identity->unit_id, SITE,
                                                [&](const std::string&) { return std::optional(saved); });
                  }),
                  message);
        expect_intact(files, message);
    }
    EXPECT_EQ(failure_of([&] {
                  delete_uploaded_recording(adb(), NAME, identity->unit_id, "other_site",
                                            drive_holding(files));
              }),
              NOT_SAME_UNIT_MESSAGE);
    const json history = call("history", {{"kind", "shell"}});
    for (const auto& entry : history["entries"]) {
        const std::string command = entry["text"].get<std::string>();
        EXPECT_EQ(command.find("mv "), std::string::npos) << command;
        EXPECT_EQ(command.find("rm "), std::string::npos) << command;
    }
}

TEST_F(E2Deletion, DiscardComparesThePcCopyWithTheDevice) {
    const Files files = add_recording();
    const auto identity = describe(adb(), NAME, SITE);
    ASSERT_TRUE(identity);
    const fs::path output = temp_.path() / "library";
    const fs::path staging = temp_.path() / "staging";
    fs::create_directories(output);
    fs::create_directories(staging);
    import_recording(adb(), *identity, output, staging, [](const std::string&) {});
    const fs::path folder = output / identity->unit_id;

    // An edited PC copy keeps the device recording, one flipped byte of the same size included; so does a PC
    // folder of another recording name.
    const fs::path edited = folder / "Sensors/accel.csv";
    const std::string original = testing::read_file(edited);
    std::string flipped = original;
    flipped[flipped.size() / 2] ^= 0x01;
    for (const std::string& edit : {original + "1,2,3\n", flipped}) {
        testing::write_file(edited, edit);
        EXPECT_EQ(
            failure_of([&] { discard_imported_recording(adb(), NAME, identity->unit_id, SITE, folder); }),
            PC_DIFFERS_MESSAGE);
        expect_intact(files, "edited");
    }
    testing::write_file(edited, original);
    EXPECT_EQ(failure_of([&] {
                  discard_imported_recording(adb(), "20240501_093016", identity->unit_id, SITE, folder);
              }),
              PC_OTHER_MESSAGE);
    EXPECT_EQ(
        failure_of([&] { discard_imported_recording(adb(), NAME, identity->unit_id, SITE, temp_.path()); }),
        PC_UNREADABLE_MESSAGE);

    // A card that is not safe to delete from refuses before anything changes; "unclean" goes ahead.
    call("set_mount", {{"text", "/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime)"}});
    EXPECT_EQ(failure_of([&] { discard_imported_recording(adb(), NAME, identity->unit_id, SITE, folder); }),
              "SDカードが読み書き可能な状態ではありません。カードをMacで確認してください。");
    expect_intact(files, "read-only card");
    call("set_mount", {{"text", "/dev/mmcblk0p1 on /customer/sd type vfat (rw,relatime)"}});
    call("set_shutdown_marker", {{"text", "unclean"}});
    watch_removals(files);
    EXPECT_EQ(discard_imported_recording(adb(), NAME, identity->unit_id, SITE, folder), "deleted");
    expect_gone("discard");
    expect_only_verified_removals("discard");
    EXPECT_TRUE(fs::is_directory(folder)) << "the PC copy is never deleted here";
}

// The device is read a second time after the comparison: one byte changed in between (same size) stops the
// deletion before anything moves, whatever the first reading was compared with.
TEST_F(E2Deletion, AChangeBetweenTheTwoDeviceReadingsStopsBeforeAnythingMoves) {
    for (const std::string kind : {"delete", "discard"}) {
        fresh_device();
        const Files files = add_recording();
        const auto identity = describe(adb(), NAME, SITE);
        ASSERT_TRUE(identity);
        std::function<void()> remove;
        std::string message;
        if (kind == "delete") {
            remove = [&] {
                delete_uploaded_recording(adb(), NAME, identity->unit_id, SITE, drive_holding(files));
            };
            message = DELETE_CHANGED_MESSAGE;
        } else {
            const fs::path output = temp_.path() / device_;
            fs::create_directories(output / "staging");
            import_recording(adb(), *identity, output, output / "staging", [](const std::string&) {});
            remove = [&, folder = output / identity->unit_id] {
                discard_imported_recording(adb(), NAME, identity->unit_id, SITE, folder);
            };
            message = DISCARD_CHANGED_MESSAGE;
        }
        call("history", {{"clear", true}});
        call("change_file", {{"path", R + "/Sensors/gyro.csv"},
                             {"how", "flip"},
                             {"offset", 3},
                             {"defer", {{"event", "shell"}, {"match", "sha256sum"}, {"when", "after"}}}});
        EXPECT_EQ(failure_of(remove), message) << kind;
        EXPECT_EQ(card_entries(), std::set<std::string>{NAME}) << kind;
        const json history = call("history", {{"kind", "shell"}});
        for (const auto& entry : history["entries"]) {
            const std::string command = entry["text"].get<std::string>();
            EXPECT_EQ(command.find("mv "), std::string::npos) << kind << ": " << command;
            EXPECT_EQ(command.find("rm "), std::string::npos) << kind << ": " << command;
        }
    }
}

// Drive's copy removed or changed while the files go, in the deletion itself or in the resumption of an
// interrupted one: every file still on the card at that moment stays, byte for byte, and the recording stays
// pending (no longer listed) until Drive holds exactly its bytes again.
TEST_F(E2Deletion, DriveCopyLostDuringTheRemovalsKeepsEveryFileLeft) {
    struct Case {
        std::string label;
        int unplug_at;  // 0: none; n: the cable goes before the n-th removal, and the resumption goes on
        std::size_t lost_below;  // once moved, Drive loses its copy when fewer files than this are left
        bool changed;            // one file's SHA-256 differs on Drive rather than the copy being gone
    };
    const Case cases[] = {
        {"removed right after the rename", 0, 15, false},
        {"changed after three removals", 0, 12, true},
        {"removed while the resumption removes", 2, 11, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_device();
        const Files files = add_recording();
        const auto identity = describe(adb(), NAME, SITE);
        ASSERT_TRUE(identity);
        // What is left of the recording wherever it is on the card: relative path → SHA-256.
        auto left = [&] {
            std::map<std::string, std::string> found;
            for (const auto& top : card_entries()) {
                if (!fs::is_directory(card() / top)) continue;
                for (const auto& entry : fs::recursive_directory_iterator(card() / top)) {
                    if (!entry.is_regular_file()) continue;
                    found[entry.path().lexically_relative(card() / top).generic_string()] =
                        checksum(entry.path());
                }
            }
            return found;
        };
        bool lost = false;
        const DriveRecordReader drive = [&](const std::string& unit) -> std::optional<DriveRecording> {
            lost = lost || (!fs::exists(card() / NAME) && left().size() < c.lost_below);
            if (!lost) return drive_record(unit, files);
            if (!c.changed) return std::nullopt;
            auto changed = drive_record(unit, files);
            changed.files["Sensors/gyro.csv"]["sha256"] = sha256_hex("other");
            return changed;
        };
        std::vector<std::string> kept;
        const KeptSink on_kept = [&](const std::string& why) { kept.push_back(why); };
        watch_removals(files);
        if (c.unplug_at == 0) {
            EXPECT_EQ(
                failure_of([&] { delete_uploaded_recording(adb(), NAME, identity->unit_id, SITE, drive); }),
                DRIVE_LOST_MESSAGE);
        } else {
            call("fail_shell", {{"action", "unplug"}, {"match", "; then rm "}, {"nth", c.unplug_at}});
            EXPECT_FALSE(failure_of([&] {
                             delete_uploaded_recording(adb(), NAME, identity->unit_id, SITE, drive);
                         }).empty());
            plug_back();
            EXPECT_EQ(finish_pending_deletions(adb(), drive, on_kept), 0);
            EXPECT_EQ(kept, std::vector<std::string>{DRIVE_LOST_MESSAGE});
        }
        const auto after = left();
        EXPECT_EQ(after.size(), c.lost_below - 1);
        for (const auto& [file, hash] : after) EXPECT_EQ(hash, files.hashes.at(file)) << file;
        EXPECT_TRUE(clip_names(adb()).empty());
        // The next connection, Drive still without the bytes: nothing moves.
        kept.clear();
        EXPECT_EQ(finish_pending_deletions(adb(), drive, on_kept), 0);
        EXPECT_EQ(kept.size(), 1u);
        EXPECT_EQ(left(), after);
        // Drive holds them again: the deletion completes.
        EXPECT_EQ(finish_pending_deletions(adb(), drive_holding(files)), 1);
        expect_gone(c.label);
        expect_only_verified_removals(c.label);
    }
}

TEST_F(E2Deletion, SecondDeletionWhilePendingIsRefusedByTheRename) {
    const Files files = add_recording();
    watch_removals(files);
    call("fail_shell", {{"action", "unplug"}, {"match", "; then rm "}, {"nth", 3}});
    EXPECT_FALSE(failure_of([&] {
                     detail::delete_verified_recording(adb(), NAME, files.sizes, files.hashes, DELETE_PREFIX,
                                                       UNIT, drive_holding(files));
                 }).empty());
    plug_back();
    // The manifest is there; a new deletion of the same maps is refused before it changes anything.
    const auto before = card_entries();
    call("run", {{"command", "mkdir -p " + R + " && cp -r /customer/sd/e2 " + R + "/copy"}});
    EXPECT_EQ(failure_of([&] {
                  detail::delete_verified_recording(adb(), NAME, files.sizes, files.hashes, DELETE_PREFIX,
                                                    UNIT, drive_holding(files));
              }),
              RENAME_MESSAGE);
    call("run", {{"command", "rm -r " + R}});
    EXPECT_EQ(card_entries(), before);
    // Twelve files were left after two removals: the resumption removes them, the folders and the manifest.
    const std::string digest = detail::manifest_digest(files.sizes, files.hashes);
    std::size_t left = 0;
    for (const auto& entry :
         fs::recursive_directory_iterator(card() / (".e2-delete-" + NAME + "-" + digest))) {
        if (entry.is_regular_file()) ++left;
    }
    EXPECT_EQ(left, 12u);
    EXPECT_EQ(finish_pending_deletions(adb(), drive_holding(files)), 1);
    expect_gone("resumed");
    expect_only_verified_removals("resumed");
}

// ---- power cuts inside every durable step
// ------------------------------------------------------------------------------

class E2PowerCut : public E2DeletionRoad {
  protected:
    struct Cut {
        std::string label;
        std::string match;
        int nth;
        int syncs;  // 0: the power goes before the command runs at all
        bool intact;
    };

    static std::vector<Cut> cuts(std::size_t files) {
        std::vector<Cut> all = {
            {"before rename", "then printf %s", 1, 0, true},
            {"manifest written", "then printf %s", 1, 1, true},
            {"manifest durable", "then printf %s", 1, 2, false},
            {"folder moved", "then printf %s", 1, 3, false},
        };
        for (std::size_t i = 1; i <= files; ++i) {
            all.push_back({"removal " + std::to_string(i), "; then rm ", static_cast<int>(i), 1, false});
        }
        all.push_back({"finish", "printf finished", 1, 1, false});
        return all;
    }

    // Runs one deletion of `kind` with the power cut at `cut`, plugs back, resumes, and checks the card.
    void walk(const std::string& kind) {
        const auto table = cuts(kind == "reject" ? 13 : 14);
        for (const int row :
             testing::sample_cuts("E2 " + kind + " power-cut table", static_cast<int>(table.size())).cuts) {
            const Cut& cut = table[static_cast<std::size_t>(row - 1)];
            const std::string why = kind + ", " + cut.label;
            SCOPED_TRACE(why);
            fresh_device();
            Files files = add_recording(kind == "reject" ? json{{"variant", "missing"}} : json::object());
            std::function<void()> remove;
            if (kind == "delete") {
                const auto identity = describe(adb(), NAME, SITE);
                ASSERT_TRUE(identity);
                remove = [&, unit = identity->unit_id] {
                    delete_uploaded_recording(adb(), NAME, unit, SITE, drive_holding(files));
                };
            } else if (kind == "discard") {
                const auto identity = describe(adb(), NAME, SITE);
                ASSERT_TRUE(identity);
                const fs::path output = temp_.path() / device_;
                fs::create_directories(output / "staging");
                import_recording(adb(), *identity, output, output / "staging", [](const std::string&) {});
                remove = [&, unit = identity->unit_id, folder = output / identity->unit_id] {
                    discard_imported_recording(adb(), NAME, unit, SITE, folder);
                };
            } else {
                const auto inspection = inspect_recording(adb(), NAME);
                const auto hashes = checksums(adb(), NAME, inspection.files);
                remove = [&, sizes = inspection.sizes, hashes] {
                    detail::delete_verified_recording(adb(), NAME, sizes, hashes, REJECT_PREFIX);
                };
            }
            watch_removals(files);
            if (cut.syncs == 0) {
                call("fail_shell", {{"action", "unplug"}, {"match", cut.match}, {"nth", cut.nth}});
            } else {
                call("power_cut", {{"match", cut.match}, {"nth", cut.nth}, {"syncs", cut.syncs}});
            }
            EXPECT_FALSE(failure_of(remove).empty()) << "the cut must stop the deletion";
            plug_back();
            const int completed = finish_pending_deletions(adb(), drive_holding(files));
            if (cut.intact) {
                expect_intact(files, why);
                EXPECT_EQ(completed, 0);
            } else {
                expect_gone(why);
                EXPECT_EQ(completed, cut.label == "finish" ? 0 : 1);
            }
            expect_only_verified_removals(why, !cut.intact);
            EXPECT_TRUE(call("faults")["faults"].empty());
        }
    }
};

TEST_F(E2PowerCut, Delete) {
    walk("delete");
}
TEST_F(E2PowerCut, Discard) {
    walk("discard");
}
TEST_F(E2PowerCut, Reject) {
    walk("reject");
}

// ---- states the resumption must refuse
// ---------------------------------------------------------------------------------

class E2PendingEdges : public E2DeletionRoad {
  protected:
    // Moves the recording to its pending name beside a manifest with the given text, as an interrupted
    // deletion of `kind` would leave it.
    std::pair<std::string, std::string> leave_pending(const Files& files, const std::string& kind,
                                                      const std::string& manifest_text, bool move = true) {
        const std::string digest = detail::manifest_digest(files.sizes, files.hashes);
        const std::string pending = pending_path(kind, NAME, digest);
        const std::string manifest = manifest_path(kind, NAME, digest);
        call("write_file", {{"path", manifest}, {"text", manifest_text}});
        if (move) call("run", {{"command", "mv " + R + " " + pending}});
        return {pending, manifest};
    }

    // Snapshot of every path and file content on the card.
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> state;
        for (const auto& entry : fs::recursive_directory_iterator(card())) {
            const std::string relative = entry.path().lexically_relative(card()).generic_string();
            state[relative] = entry.is_symlink()        ? "link:" + fs::read_symlink(entry.path()).string()
                              : entry.is_regular_file() ? checksum(entry.path())
                                                        : "folder";
        }
        return state;
    }

    void expect_refused_unchanged(const std::string& message, const std::string& why,
                                  const DriveRecordReader& drive = {}) {
        const auto before = snapshot();
        call("history", {{"clear", true}});
        EXPECT_EQ(failure_of([&] { finish_pending_deletions(adb(), drive); }), message) << why;
        EXPECT_EQ(snapshot(), before) << why;
    }
};

// The manifest texts of the refusal cases for a recording's files.
std::vector<std::pair<std::string, std::string>> bad_manifests(const Files& files) {
    auto bigger = files.sizes;
    bigger["id.txt"] += 1;
    auto lacking = files;
    lacking.sizes.erase("Sensors/mag.csv");
    lacking.hashes.erase("Sensors/mag.csv");
    return {
        {"digest of other maps", detail::manifest_payload("delete", NAME, bigger, files.hashes)},
        {"wrong kind", detail::manifest_payload("discard", NAME, files.sizes, files.hashes)},
        {"missing native file", detail::manifest_payload("delete", NAME, lacking.sizes, lacking.hashes)},
        {"empty", ""},
    };
}

TEST_F(E2PendingEdges, BadManifestsStopTheResumptionAndChangeNothing) {
    for (std::size_t i = 0; i < 4; ++i) {
        fresh_device();
        const Files files = add_recording();
        const auto [why, text] = bad_manifests(files).at(i);
        leave_pending(files, "delete", text);
        expect_refused_unchanged(MANIFEST_MESSAGE, why);
    }
    // The same with the folder not yet moved: the listed recording stays where it is.
    fresh_device();
    Files files = add_recording();
    leave_pending(files, "delete", bad_manifests(files).at(1).second, false);
    expect_refused_unchanged(MANIFEST_MESSAGE, "unmoved");
    // With the right manifest everything is completed.
    fresh_device();
    files = add_recording();
    leave_pending(files, "delete", detail::manifest_payload("delete", NAME, files.sizes, files.hashes, UNIT));
    EXPECT_EQ(finish_pending_deletions(adb(), drive_holding(files)), 1);
    expect_gone("good manifest");
}

TEST_F(E2PendingEdges, ForeignEntriesAmbiguityAndMissingManifestAreLeftAlone) {
    using Spoil = std::function<void(const std::string& pending, const std::string& manifest)>;
    const std::tuple<std::string, std::string, Spoil> cases[] = {
        {"foreign file", PENDING_UNKNOWN_MESSAGE,
         [&](const std::string& pending, const std::string&) {
             call("write_file", {{"path", pending + "/notes.txt"}, {"text", "x"}});
         }},
        {"link", PENDING_UNKNOWN_MESSAGE,
         [&](const std::string& pending, const std::string&) {
             call("run", {{"command", "ln -s ../id.txt " + pending + "/Audio/alias.txt"}});
         }},
        {"both folders", AMBIGUOUS_MESSAGE,
         [&](const std::string& pending, const std::string&) {
             call("run", {{"command", "mkdir -p " + R + " && cp " + pending + "/id.txt " + R + "/id.txt"}});
         }},
        {"no manifest", MANIFEST_MESSAGE,
         [&](const std::string&, const std::string& manifest) {
             call("run", {{"command", "rm " + manifest}});
         }},
    };
    for (const auto& [why, message, spoil] : cases) {
        fresh_device();
        const Files files = add_recording();
        const auto paths = leave_pending(
            files, "delete", detail::manifest_payload("delete", NAME, files.sizes, files.hashes, UNIT));
        spoil(paths.first, paths.second);
        expect_refused_unchanged(message, why, drive_holding(files));
    }
}

TEST_F(E2PendingEdges, ChangedFileStaysWithItsFolderAndManifest) {
    const Files files = add_recording();
    watch_removals(files);
    const auto [pending, manifest] = leave_pending(
        files, "delete", detail::manifest_payload("delete", NAME, files.sizes, files.hashes, UNIT));
    call("change_file", {{"path", pending + "/Sensors/gyro.csv"}, {"how", "flip"}, {"offset", 3}});
    const std::string changed = checksum(emulator().host_path(device_, pending + "/Sensors/gyro.csv"));
    EXPECT_EQ(failure_of([&] { finish_pending_deletions(adb(), drive_holding(files)); }),
              PENDING_CHANGED_MESSAGE);
    EXPECT_EQ(checksum(emulator().host_path(device_, pending + "/Sensors/gyro.csv")), changed);
    EXPECT_TRUE(fs::exists(emulator().host_path(device_, manifest)));
    expect_only_verified_removals("changed file", false);
    // Files verified before it may be gone; every one that is gone was removed only after its check.
    EXPECT_EQ(failure_of([&] { finish_pending_deletions(adb(), drive_holding(files)); }),
              PENDING_CHANGED_MESSAGE);
}

TEST_F(E2PendingEdges, LoneTemporaryManifestIsRemovedAndALaterDeletionStartsNormally) {
    const Files files = add_recording();
    const std::string digest = detail::manifest_digest(files.sizes, files.hashes);
    call("write_file", {{"path", manifest_path("delete", NAME, digest) + ".tmp"}, {"text", "{\"par"}});
    EXPECT_EQ(finish_pending_deletions(adb()), 0);
    expect_intact(files, "tmp removed");
    EXPECT_EQ(detail::delete_verified_recording(adb(), NAME, files.sizes, files.hashes, DELETE_PREFIX, UNIT,
                                                drive_holding(files)),
              "deleted");
    expect_gone("later deletion");
}

TEST_F(E2PendingEdges, RejectWithAnEmptyFileRemovesItWhenItHashesAsEmpty) {
    const Files files = add_recording(json{{"variant", "empty"}});
    ASSERT_EQ(files.sizes.at("Sensors/mag.csv"), 0);
    EXPECT_EQ(detail::delete_verified_recording(adb(), NAME, files.sizes, files.hashes, REJECT_PREFIX),
              "deleted");
    expect_gone("reject with an empty file");
}

}  // namespace
}  // namespace merovane::e2
