// Retirement of Darida originals end to end: the real adb client against the emulated glasses, the local
// service as Drive over HTTPS. Cuts the connection after every device command of a retirement and checks that
// what is left on the device is either the untouched recording or a pending folder that the next connection
// finishes, and that no file is ever lost that Drive does not hold byte for byte.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <set>

#include "core/adb.h"
#include "core/checksum.h"
#include "core/clip_import.h"
#include "core/import_lock.h"
#include "core/recording_state.h"
#include "drive_reader.h"
#include "platform/process.h"
#include "service/approval.h"
#include "support/adb_emulator.h"
#include "support/cut_sample.h"
#include "support/failure.h"
#include "support/local_service.h"
#include "support/temp_dir.h"
#include "sync/device_cleanup.h"
#include "sync/device_discard.h"
#include "sync/local_cleanup.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;

const std::string ROOT = "/sdcard/Android/data/io.merovane.darida/files/recordings";
const std::string SITE = "local";

using testing::failure_of;

// The record a listing takes of a folder, from the bytes the test put there.
FileDigests record_of(const std::map<std::string, std::string>& files) {
    FileDigests record;
    for (const auto& [name, bytes] : files)
        record[name] = FileDigest{static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)};
    return record;
}

// Regular files of a folder (name → bytes); an absent folder is empty.
std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::is_directory(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = read_file(entry.path());
    return files;
}

class DaridaRetirement : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suite_temp_ = new testing::TempDir();
        emulator_ = new testing::AdbEmulator(suite_temp_->path() / "emulator");
        service_ = new testing::LocalService();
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
        device_ = "GLASSES" + std::to_string(++counter_);
        emulator_->call("plug",
                        {{"kind", "darida"}, {"serial", device_}, {"packages", {"io.merovane.darida"}}});
        connect();
        host_root_ = emulator_->host_path(device_, ROOT);
    }
    void TearDown() override { emulator_->request("remove_device", {{"device", device_}}); }

    void connect() {
        adb_ = std::make_unique<Adb>(find_adb(fs::path("/usr/bin/adb")), &cancel_);
        ASSERT_EQ(adb_->connect(), device_);
    }
    void replug() {
        emulator_->call("plug", {{"device", device_}});
        connect();
    }
    json call(const std::string& verb, json arguments = json::object()) {
        arguments["device"] = device_;
        return emulator_->call(verb, arguments);
    }

    // A finished recording with a unit id whose four payload files Drive holds (auxiliary files stay local).
    struct Held {
        std::string name, unit_id;
        std::map<std::string, std::string> files;  // the device files as made
    };
    Held recording_on_drive(json auxiliary = json::array({"camera_index.bin", "sync_report.json"})) {
        const int n = ++recordings_;
        const std::string created = "2026-09-10T18:" + std::to_string(10 + n / 60) + ":" +
                                    (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ".079Z";
        const std::string unit = "unit_local_20260910T18" + std::to_string(10 + n / 60) +
                                 (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + "079Z_ABCDEFGH";
        const auto made =
            call("add_darida_recording",
                 {{"created_at", created}, {"unit_id", unit}, {"site_id", SITE}, {"auxiliary", auxiliary}});
        Held held{made["name"], unit, files_in(host_root_ / made["name"].get<std::string>())};
        json files = json::object();
        for (auto file : FILES) {
            files[std::string(file)] = {{"source", (host_root_ / held.name / std::string(file)).string()}};
        }
        service_->control("drive-put", {{"siteId", SITE}, {"unitId", unit}, {"files", files}});
        return held;
    }

    CleanupResult retire(const std::string& name, const std::string& unit_id) {
        return cleanup_recording(*adb_, ROOT, name, unit_id, testing::drive_reader_for(access_));
    }

    // What the next connection's session does: finish every pending retirement, then retire the recording if
    // it is still listed.
    void resume(const Held& held) {
        for (const auto& pending : discover_pending(*adb_, ROOT))
            cleanup_recording(*adb_, ROOT, pending.name, pending.unit_id, testing::drive_reader_for(access_));
        const auto listed = adb_->clip_names(ROOT);
        if (std::find(listed.begin(), listed.end(), held.name) != listed.end())
            retire(held.name, held.unit_id);
    }

    // The folders under the root that belong to this recording: its own and any pending one.
    std::vector<std::string> folders_of(const Held& held) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(host_root_)) {
            const std::string name = entry.path().filename().string();
            if (name.find(held.name) != std::string::npos) found.push_back(name);
        }
        return found;
    }

    // After any interruption: the untouched recording, or one pending folder (named with `prefix`) holding a
    // subset of the files, byte for byte. A retirement loses auxiliary files first and metadata.json last.
    // Returns "recording", "pending" or "gone".
    std::string expect_recoverable(const Held& held, const std::string& label,
                                   const std::string& prefix = ".merovane-cleanup-",
                                   bool metadata_last = true) {
        const auto folders = folders_of(held);
        EXPECT_LE(folders.size(), 1u) << label;
        if (folders.empty()) return "gone";
        const auto present = files_in(host_root_ / folders.front());
        if (folders.front() == held.name) {
            EXPECT_EQ(present, held.files) << label;
            return "recording";
        }
        EXPECT_TRUE(folders.front().starts_with(prefix + held.name)) << label << " " << folders.front();
        for (const auto& [name, bytes] : present)
            EXPECT_EQ(bytes, held.files.at(name)) << label << " " << name;
        if (metadata_last) {
            bool payload_gone = false;
            for (auto file : FILES) payload_gone |= !present.contains(std::string(file));
            if (payload_gone) {
                for (auto file : AUXILIARY_FILES) EXPECT_FALSE(present.contains(std::string(file))) << label;
            }
            if (!present.contains("metadata.json")) {
                EXPECT_TRUE(present.empty()) << label;
            }
        }
        return "pending";
    }

    std::vector<std::string> shell_history() {
        std::vector<std::string> commands;
        const json history = call("history", {{"kind", "shell"}});  // kept alive for the loop
        for (const auto& entry : history.at("entries")) commands.push_back(entry.at("text"));
        return commands;
    }

    static inline testing::TempDir* suite_temp_ = nullptr;
    static inline testing::AdbEmulator* emulator_ = nullptr;
    static inline testing::LocalService* service_ = nullptr;
    static inline int counter_ = 0;
    static inline int recordings_ = 0;
    std::string device_;
    fs::path host_root_;
    CancelEvent cancel_;
    std::unique_ptr<Adb> adb_;
    testing::ServiceAccess access_;
    testing::TempDir temp_;
};

TEST_F(DaridaRetirement, AfterAVerifiedUploadTheOriginalGoesFileByFileMetadataLast) {
    ::setenv("MEROVANE_TEST_DRIVE_UPLOAD_HOST",
             service_->ready().at("upload_host").get<std::string>().c_str(), 1);
    const auto made = call("add_darida_recording", {{"auxiliary", json::array({"camera_index.bin"})}});
    const std::string name = made["name"];
    // Import with verification, approve and upload through the service, as the window does.
    const fs::path library = temp_ / "library", staging = temp_ / ".library-importing";
    fs::create_directories(library);
    fs::create_directories(staging);
    ASSERT_EQ(import_clip(*adb_, ROOT, name, library, staging, SITE), ImportResult::imported);
    const std::string unit = adb_->metadata(ROOT + "/" + name)["unit_id"];
    const auto gateway = testing::gateway_for(access_);
    const std::string event =
        approve_recording(library / unit, gateway, [](const ApprovalDetails&) { return true; });
    DriveUploader uploader(SiteProfile{SITE, "ローカル", access_.origin}, temp_ / "uploads", gateway,
                           std::make_shared<HttpClient>(HttpClient::Options{access_.ca_cert}));
    uploader.upload_recording(library / unit, event);
    uploader.close();

    call("history", {{"clear", true}});
    std::vector<CleanupProgress> reports;
    std::vector<std::string> lines;
    const auto result = cleanup_recording(
        *adb_, ROOT, name, unit, testing::drive_reader_for(access_),
        [&](const std::string& l) { lines.push_back(l); },
        [&](const CleanupProgress& p) { reports.push_back(p); });
    EXPECT_EQ(result.name, name);
    EXPECT_EQ(result.unit_id, unit);
    EXPECT_TRUE(folders_of(Held{name, unit, {}}).empty());
    EXPECT_EQ(lines, std::vector<std::string>{RETIRED_MESSAGE});
    std::vector<std::string> states;
    for (const auto& report : reports) states.push_back(report.state);
    EXPECT_EQ(states, (std::vector<std::string>{"verifying", "deleting", "deleted"}));

    // Every removal on the device was a signature-checked delete, in the order auxiliary, payload, metadata.
    const std::regex signed_delete(
        R"re(.* && \[ -f (\S+)/([a-z_.0-9]+) \] && \[ ! -L \1/\2 \] && \[ "\$\(stat -c '%s\|%d\|%i\|%y\|%z' -- \1/\2\)" = '[0-9]+\|[^']+' \] && rm -- \1/\2 && echo removed)re");
    std::vector<std::string> removed;
    for (const auto& command : shell_history()) {
        if (command.find("rm") == std::string::npos || command.find("rmdir -- ") != std::string::npos)
            continue;
        std::smatch groups;
        ASSERT_TRUE(std::regex_match(command, groups, signed_delete)) << command;
        EXPECT_NE(groups[1].str().find("/.merovane-cleanup-" + name + "-" + unit + "-"), std::string::npos);
        removed.push_back(groups[2]);
    }
    EXPECT_EQ(removed, (std::vector<std::string>{"camera_index.bin", "rgb.mp4", "frames.jsonl", "imu.jsonl",
                                                 "metadata.json"}));
    // Drive now proves the review copy: it goes completely, and the library's other recordings stay.
    const std::string neighbour = "unit_local_20260910T185933079Z_ABCDEFGH";
    testing::write_file(library / neighbour / "rgb.mp4", "x");
    testing::write_file(library / unit / "Thumbs.db", "x");
    EXPECT_TRUE(remove_saved_local_copy(library, unit, testing::drive_reader_for(access_)(unit)));
    EXPECT_FALSE(fs::exists(library / unit));
    EXPECT_EQ(read_file(library / neighbour / "rgb.mp4"), "x");
}

// The longest pending name a retirement makes (the longer app's root, a unit id of the longest site id), on a
// folder holding every capture diagnostic, on glasses whose adbd refuses service requests over 4 KiB: every
// command of the retirement reaches them, and the original goes.
TEST_F(DaridaRetirement, TheLongestPendingNameRetiresThroughTheSmallestServiceRequests) {
    const std::string package = "io.merovane.darida.debug";
    const std::string root = "/sdcard/Android/data/" + package + "/files/recordings";
    const std::string site = "site-" + std::string(59, 'x');
    const std::string unit = "unit_" + site + "_20260910T185832079Z_ABCDEFGH";
    service_->control("account", {{"sites", {{{"id", site}, {"name", "長い名前の事業所"}}}}});
    access_.site_id = site;
    emulator_->call("unplug", {{"device", device_}});
    emulator_->call("plug", {{"device", device_}, {"packages", {package}}});
    connect();
    const std::string name = call("add_darida_recording", {{"package", package},
                                                           {"created_at", "2026-09-10T18:58:32.079Z"},
                                                           {"unit_id", unit},
                                                           {"site_id", site},
                                                           {"auxiliary", true}})["name"];
    const fs::path host = emulator_->host_path(device_, root);
    ASSERT_EQ(files_in(host / name).size(), FILES.size() + AUXILIARY_FILES.size());
    json files = json::object();
    for (auto file : FILES)
        files[std::string(file)] = {{"source", (host / name / std::string(file)).string()}};
    service_->control("drive-put", {{"siteId", site}, {"unitId", unit}, {"files", files}});

    call("history", {{"clear", true}});
    EXPECT_EQ(
        failure_of([&] { cleanup_recording(*adb_, root, name, unit, testing::drive_reader_for(access_)); }),
        "");
    EXPECT_TRUE(fs::is_empty(host));
    EXPECT_TRUE(call("history", {{"kind", "refused"}}).at("entries").empty());
    const std::string pending = "/.merovane-cleanup-" + name + "-" + unit + "-";
    const auto commands = shell_history();
    EXPECT_NE(std::find_if(commands.begin(), commands.end(),
                           [&](const std::string& c) { return c.find(pending) != std::string::npos; }),
              commands.end());
}

// A unit id written into a metadata.json too long to travel in one command goes by a push, which tests
// nothing itself: glasses that are not the device the guard names, or whose metadata.json changed since it
// was read, get no partial file and keep their file as it is; the same glasses unchanged get the new file.
TEST_F(DaridaRetirement, APushedMetadataGoesOnlyToTheNamedDeviceOverTheFileItRead) {
    const std::string name =
        call("add_darida_recording", {{"extra_metadata", {{"remarks", std::string(5000, 'x')}}}})["name"];
    const std::string remote = ROOT + "/" + name;
    const fs::path host = host_root_ / name;
    const auto read = [&] { return look_at_recordings(*adb_, ROOT, {{name}}).states.at(0); };
    const struct {
        const char* what;
        bool changed;  // the app rewrites the file after it was read
        std::string serial;
        std::string expected;
    } cases[] = {
        {"another device", false, "SOMEONE-ELSE", COMMUNICATION_MESSAGE},
        {"metadata.json changed since it was read", true, device_, INFO_CHANGED_MESSAGE},
        {"the device and the file it read", false, device_, ""},
    };
    for (const auto& c : cases) {
        const RecordingState state = read();
        Json labelled = state.require_metadata();
        labelled["unit_id"] = "unit_local_20260910T185832079Z_ABCDEFGH";
        labelled["site_id"] = SITE;
        if (c.changed) testing::write_file(host / "metadata.json", read_file(host / "metadata.json") + "\n");
        const std::string before = read_file(host / "metadata.json");
        call("history", {{"clear", true}});
        EXPECT_EQ(failure_of([&] {
                      adb_->write_metadata(remote, labelled, WriteGuard{c.serial, state.metadata_signature});
                  }),
                  c.expected)
            << c.what;
        EXPECT_FALSE(fs::exists(host / "metadata.json.merovane-partial")) << c.what;
        if (c.expected.empty()) {
            EXPECT_EQ(read().require_metadata(), labelled) << c.what;
        } else {
            EXPECT_EQ(read_file(host / "metadata.json"), before) << c.what;
            EXPECT_TRUE(call("history", {{"kind", "push"}}).at("entries").empty()) << c.what;
        }
    }
}

// The cut tables take minutes; their own suite carries the "slow" label.
class DaridaCuts : public DaridaRetirement {
  protected:
    // One row per protocol: how to make a recording for it, run it, and what the next connection's session
    // runs to finish it.
    struct Kind {
        std::string label, prefix;
        bool metadata_last;
        std::function<Held()> make;
        std::function<void(const Held&)> run, resume;
    };
    std::vector<Kind> protocols();
    void cut_after_every_command(const std::string& which);
};

std::vector<DaridaCuts::Kind> DaridaCuts::protocols() {
    const auto pc_copy = [](const Held& held) {
        FileDigests expected;
        for (auto file : FILES) {
            const auto& bytes = held.files.at(std::string(file));
            expected[std::string(file)] =
                FileDigest{static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)};
        }
        return expected;
    };
    const auto still_listed = [this](const Held& held) {
        const auto listed = adb_->clip_names(ROOT);
        return std::find(listed.begin(), listed.end(), held.name) != listed.end();
    };
    // The rows outlive this call: they hold copies of the helpers above.
    return {
        {"retirement", ".merovane-cleanup-", true, [this] { return recording_on_drive(); },
         [=, this](const Held& held) { retire(held.name, held.unit_id); },
         [=, this](const Held& held) { resume(held); }},
        {"discard", ".merovane-discard-", false, [this] { return recording_on_drive(); },
         [=, this](const Held& held) {
             discard_recording(*adb_, ROOT, held.name, held.unit_id, pc_copy(held));
         },
         [=, this](const Held& held) {
             for (const auto& pending : discover_pending_discards(*adb_, ROOT))
                 discard_recording(*adb_, ROOT, pending.name, pending.unit_id, std::nullopt);
             if (still_listed(held)) discard_recording(*adb_, ROOT, held.name, held.unit_id, pc_copy(held));
         }},
        {"problem discard", ".merovane-discard-problem-", false,
         [this] {
             const auto made = call("add_darida_recording", {{"variant", {"partial", "failure", "empty"}},
                                                             {"file", "imu.jsonl"},
                                                             {"auxiliary", {"camera_frames.raw.jsonl"}}});
             return Held{made["name"], "", files_in(host_root_ / made["name"].get<std::string>())};
         },
         [=, this](const Held& held) {
             discard_problem_recording(*adb_, ROOT, held.name, record_of(held.files));
         },
         [=, this](const Held& held) {
             // A pending folder whose files no longer add up to its record (cut part-way through its
             // deletes) comes back under its own name, and the next listing's record of it is discarded.
             for (const auto& pending : discover_pending_problem_discards(*adb_, ROOT)) {
                 const std::string failure =
                     failure_of([&] { discard_problem_recording(*adb_, ROOT, pending.name, std::nullopt); });
                 EXPECT_TRUE(failure.empty() || failure == PROBLEM_CHANGED) << failure;
             }
             if (still_listed(held)) {
                 const std::string remote = ROOT + "/" + held.name;
                 discard_problem_recording(*adb_, ROOT, held.name, problem_record(*adb_, ROOT, remote));
             }
         }},
    };
}

// Cuts the connection after every device command of one protocol.
void DaridaCuts::cut_after_every_command(const std::string& which) {
    for (const auto& kind : protocols()) {
        if (kind.label != which) continue;
        // How many device commands one uninterrupted run takes.
        const auto sample = kind.make();
        call("history", {{"clear", true}});
        kind.run(sample);
        const std::size_t commands = shell_history().size();
        ASSERT_GT(commands, 10u) << kind.label;
        EXPECT_TRUE(folders_of(sample).empty()) << kind.label;

        std::map<std::string, int> outcomes;
        const auto chosen =
            testing::sample_cuts("Darida " + kind.label + " cut table", static_cast<int>(commands));
        for (const int cut : chosen.cuts) {
            const auto n = static_cast<std::size_t>(cut);
            const std::string label = kind.label + ", cut after command " + std::to_string(n);
            const auto held = kind.make();
            call("fail_shell", {{"action", "unplug_after"}, {"nth", n}});
            const std::string failure = failure_of([&] { kind.run(held); });
            EXPECT_EQ(failure.empty(), n == commands) << label << ": " << failure;
            ++outcomes[expect_recoverable(held, label, kind.prefix, kind.metadata_last)];
            // The next connection, on a freshly pinned transport, finishes what is left.
            replug();
            kind.resume(held);
            EXPECT_TRUE(folders_of(held).empty()) << label;
        }
        // Cuts before the rename left the recording, after it a pending folder, after the last command
        // nothing; a sample holds the first cut (before the rename) and the last.
        EXPECT_GE(outcomes["recording"], chosen.whole ? 2 : 1) << kind.label;
        if (chosen.whole) {
            EXPECT_GT(outcomes["pending"], 5) << kind.label;
        }
        EXPECT_EQ(outcomes["gone"], 1) << kind.label;
        std::cout << kind.label << ": " << commands << " cuts; recording " << outcomes["recording"]
                  << ", pending " << outcomes["pending"] << ", gone " << outcomes["gone"] << "\n";
    }
}

TEST_F(DaridaCuts, Retirement) {
    cut_after_every_command("retirement");
}
TEST_F(DaridaCuts, Discard) {
    cut_after_every_command("discard");
}
TEST_F(DaridaCuts, ProblemDiscard) {
    cut_after_every_command("problem discard");
}

// The power goes right after the first file removal. What no sync made durable may be lost then, a rename
// included, while the removal stays: only the sync between the move to the pending name and the first
// removal keeps the glasses from showing the recording again under its own name with a file missing.
TEST_F(DaridaCuts, PowerCutAfterTheFirstRemovalKeepsThePendingName) {
    for (const auto& kind : protocols()) {
        const auto held = kind.make();
        call("power_cut", {{"match", "&& rm -- "}, {"syncs", 1}});
        EXPECT_NE(failure_of([&] { kind.run(held); }), "") << kind.label;
        EXPECT_EQ(expect_recoverable(held, kind.label, kind.prefix, kind.metadata_last), "pending")
            << kind.label;
        replug();
        kind.resume(held);
        EXPECT_TRUE(folders_of(held).empty()) << kind.label;
    }
}

TEST_F(DaridaRetirement, AFreshProcessFinishesARetirementInterruptedAfterItsRename) {
    const auto held = recording_on_drive();
    const std::string tool = MEROVANE_RESUME_TOOL;
    platform::ProcessRequest request;
    request.arguments = {tool, ROOT, held.name, held.unit_id, access_.origin, access_.ca_cert, access_.token};
    request.timeout = std::chrono::minutes(5);

    call("fail_shell", {{"action", "unplug_after"}, {"match", "&& mv -- "}});
    const auto first = platform::run_process(request);
    EXPECT_EQ(first.exit_code, 1) << first.standard_error;
    EXPECT_EQ(expect_recoverable(held, "after the rename"), "pending");
    EXPECT_EQ(files_in(host_root_ / folders_of(held).front()), held.files);

    emulator_->call("plug", {{"device", device_}});
    const auto second = platform::run_process(request);
    EXPECT_EQ(second.exit_code, 0) << second.standard_error;
    EXPECT_NE(second.standard_output.find("finished .merovane-cleanup-" + held.name), std::string::npos);
    EXPECT_TRUE(folders_of(held).empty());
}

TEST_F(DaridaRetirement, AFileTouchedBetweenSnapshotAndDeleteIsNeverDeleted) {
    const auto held = recording_on_drive(json::array());
    const std::string pending = ROOT + "/.merovane-cleanup-" + held.name + "-" + held.unit_id + "-" +
                                read_manifest(testing::drive_reader_for(access_), held.unit_id).digest;
    // Same size, new modification time, right before the command that deletes it runs.
    call("change_file",
         {{"path", pending + "/imu.jsonl"},
          {"how", "touch"},
          {"defer", {{"event", "shell"}, {"match", "/imu.jsonl && echo removed"}, {"when", "before"}}}});
    EXPECT_EQ(failure_of([&] { retire(held.name, held.unit_id); }), COMMUNICATION_MESSAGE);
    const auto left = files_in(emulator_->host_path(device_, pending));
    EXPECT_EQ(left.at("imu.jsonl"), held.files.at("imu.jsonl"));
    EXPECT_EQ(left.size(), 2u);  // imu.jsonl and metadata.json
    resume(held);                // a fresh snapshot, the bytes verified again, then deleted
    EXPECT_TRUE(folders_of(held).empty());
}

TEST_F(DaridaRetirement, ADriveCopyReplacedAfterTheRenameKeepsThePendingFolder) {
    const auto held = recording_on_drive();
    call("fail_shell", {{"action", "unplug_after"}, {"match", "&& mv -- "}});
    EXPECT_EQ(failure_of([&] { retire(held.name, held.unit_id); }), COMMUNICATION_MESSAGE);
    service_->control("drive-corrupt", {{"siteId", SITE}, {"unitId", held.unit_id}, {"path", "imu.jsonl"}});
    replug();
    EXPECT_EQ(failure_of([&] { resume(held); }), device_cleanup::DRIVE_CHANGED);
    EXPECT_EQ(expect_recoverable(held, "Drive replaced"), "pending");
    EXPECT_EQ(files_in(host_root_ / folders_of(held).front()), held.files);
}

// Each Drive check of a retirement on its own, the others all passing: the device bytes against Drive's (one
// byte flipped, same size, Drive intact), a pending name whose digest is not Drive's current manifest (device
// and Drive intact), and Drive's answer changing at its third reading, after the rename. None deletes a file.
TEST_F(DaridaRetirement, EachDriveCheckAloneKeepsEveryFile) {
    {  // the device copy differs from Drive by one byte: nothing moves
        const auto held = recording_on_drive(json::array());
        call("change_file",
             {{"path", ROOT + "/" + held.name + "/imu.jsonl"}, {"how", "flip"}, {"offset", 3}});
        call("history", {{"clear", true}});
        EXPECT_EQ(failure_of([&] { retire(held.name, held.unit_id); }), device_cleanup::DRIVE_CHANGED);
        EXPECT_EQ(folders_of(held), std::vector<std::string>{held.name});
        for (const auto& command : shell_history())
            EXPECT_EQ(command.find("mv --"), std::string::npos) << command;
    }
    {  // a pending folder named after another manifest than Drive's current one
        const auto held = recording_on_drive(json::array());
        const std::string pending =
            ".merovane-cleanup-" + held.name + "-" + held.unit_id + "-" + std::string(64, '0');
        call("run", {{"command", "mv " + ROOT + "/" + held.name + " " + ROOT + "/" + pending}});
        call("history", {{"clear", true}});
        EXPECT_EQ(failure_of([&] {
                      cleanup_recording(*adb_, ROOT, pending, held.unit_id,
                                        testing::drive_reader_for(access_));
                  }),
                  device_cleanup::DRIVE_CHANGED);
        EXPECT_EQ(files_in(host_root_ / pending), held.files);
        for (const auto& command : shell_history())
            EXPECT_EQ(command.find("rm --"), std::string::npos) << command;
    }
    {  // Drive's answer changes at the third reading, after the rename and its flush
        const auto held = recording_on_drive(json::array());
        const auto real = testing::drive_reader_for(access_);
        int reads = 0;
        const DriveRecordReader third_differs = [&](const std::string& unit) {
            auto record = real(unit);
            if (++reads == 3 && record) record->files["imu.jsonl"]["sha256"] = std::string(64, '0');
            return record;
        };
        call("history", {{"clear", true}});
        EXPECT_EQ(failure_of([&] { cleanup_recording(*adb_, ROOT, held.name, held.unit_id, third_differs); }),
                  device_cleanup::DRIVE_CHANGED);
        EXPECT_EQ(reads, 3);
        EXPECT_EQ(expect_recoverable(held, "third read"), "pending");
        EXPECT_EQ(files_in(host_root_ / folders_of(held).front()), held.files);
        for (const auto& command : shell_history())
            EXPECT_EQ(command.find("rm --"), std::string::npos) << command;
    }
}

TEST_F(DaridaRetirement, AnExtraFileIsRefusedAndNothingMoves) {
    const auto held = recording_on_drive();
    call("write_file", {{"path", ROOT + "/" + held.name + "/notes.txt"}, {"text", "メモ"}});
    call("history", {{"clear", true}});
    EXPECT_EQ(failure_of([&] { retire(held.name, held.unit_id); }), device_cleanup::INVALID);
    auto expected = held.files;
    expected["notes.txt"] = "メモ";
    EXPECT_EQ(files_in(host_root_ / held.name), expected);
    for (const auto& command : shell_history())
        EXPECT_EQ(command.find("mv --"), std::string::npos) << command;
}

TEST_F(DaridaRetirement, ALinkAtAnyLevelStopsEveryDestructiveCommandBeforeItActs) {
    const auto held = recording_on_drive(json::array());
    const std::string remote = ROOT + "/" + held.name;
    const std::string target =
        ROOT + "/.merovane-cleanup-" + held.name + "-" + held.unit_id + "-" + std::string(64, '0');
    const std::string empty = ROOT + "/.merovane-discard-" + held.name + "-" + held.unit_id;
    call("run", {{"command", "mkdir " + empty}});
    const auto signature = snapshot(*adb_, ROOT, remote).at("rgb.mp4");
    const std::vector<std::string> commands = {
        rename_command(ROOT, remote, target, true), delete_command(ROOT, remote, "rgb.mp4", signature.line),
        sync_command(ROOT, remote), rmdir_command(ROOT, empty), names_command(ROOT, remote)};
    // The folders that may be swapped for a link, as the device's shell sees them (/sdcard itself is a link).
    const std::string storage = "/storage/emulated/0";
    const std::vector<std::vector<std::string>> levels = {
        {storage + "/Android"},
        {storage + "/Android/data"},
        {storage + "/Android/data/io.merovane.darida"},
        {storage + "/Android/data/io.merovane.darida/files"},
        {storage + "/Android/data/io.merovane.darida/files/recordings"},
        {storage + "/Android/data/io.merovane.darida/files/recordings/" + held.name,
         storage + "/Android/data/io.merovane.darida/files/recordings/.merovane-discard-" + held.name + "-" +
             held.unit_id}};
    for (const auto& level : levels) {
        for (const auto& path : level) {
            const std::string base = path.substr(path.rfind('/') + 1);
            call("run",
                 {{"command", "mv " + path + " " + path + ".real && ln -s " + base + ".real " + path}});
        }
        for (const auto& command : commands)
            EXPECT_NE(failure_of([&] { device_shell(*adb_, command); }), "") << level.front() << "\n"
                                                                             << command;
        for (const auto& path : level)
            call("run", {{"command", "rm " + path + " && mv " + path + ".real " + path}});
        EXPECT_EQ(files_in(host_root_ / held.name), held.files) << level.front();
        EXPECT_TRUE(fs::is_directory(emulator_->host_path(device_, empty))) << level.front();
        EXPECT_FALSE(fs::exists(host_root_ / fs::path(target).filename())) << level.front();
    }
    // And the whole retirement stops at its first command.
    call("run",
         {{"command", "mv " + remote + " " + remote + ".real && ln -s " + held.name + ".real " + remote}});
    EXPECT_EQ(failure_of([&] { retire(held.name, held.unit_id); }), COMMUNICATION_MESSAGE);
    EXPECT_EQ(files_in(host_root_ / (held.name + ".real")), held.files);
}

TEST_F(DaridaRetirement, AnUnpinnedConnectionNeverReachesTheDevice) {
    const auto held = recording_on_drive();
    Adb unpinned(find_adb(fs::path("/usr/bin/adb")));  // "-d": whichever single device is attached
    call("history", {{"clear", true}});
    EXPECT_EQ(failure_of([&] {
                  cleanup_recording(unpinned, ROOT, held.name, held.unit_id,
                                    testing::drive_reader_for(access_));
              }),
              device_cleanup::UNPINNED);
    EXPECT_EQ(failure_of([&] { discover_pending(unpinned, ROOT); }), device_cleanup::UNPINNED);
    EXPECT_TRUE(shell_history().empty());
    EXPECT_EQ(files_in(host_root_ / held.name), held.files);
}

class DaridaDiscard : public DaridaRetirement {
  protected:
    static FileDigests reviewed(const Held& held) {
        FileDigests expected;
        for (auto file : FILES) {
            const auto& bytes = held.files.at(std::string(file));
            expected[std::string(file)] =
                FileDigest{static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)};
        }
        return expected;
    }
};

TEST_F(DaridaDiscard, OnlyTheReviewedBytesOfTheRightUnitAreDiscarded) {
    const auto held = recording_on_drive();
    auto differing = reviewed(held);
    differing["rgb.mp4"].sha256 = sha256_hex(held.files.at("rgb.mp4") + "x");
    EXPECT_EQ(failure_of([&] { discard_recording(*adb_, ROOT, held.name, held.unit_id, differing); }),
              device_cleanup::CHANGED);
    EXPECT_EQ(failure_of([&] {
                  discard_recording(*adb_, ROOT, held.name, "unit_local_20260910T185832079Z_ZZZZZZZZ",
                                    reviewed(held));
              }),
              device_cleanup::INVALID);
    EXPECT_EQ(files_in(host_root_ / held.name), held.files);  // nothing moved
    discard_recording(*adb_, ROOT, held.name, held.unit_id, reviewed(held));
    EXPECT_TRUE(folders_of(held).empty());
}

// The PC review copy goes once the folder is empty and before the folder itself, so that nothing can leave it
// behind: an answer lost to the folder's removal (the command ran, nothing on the glasses calls for the discard
// again) comes after it, and a removal of the copy that fails keeps the emptied pending folder, whose
// resumption removes the copy then.
TEST_F(DaridaDiscard, TheReviewCopyGoesBeforeTheDiscardsLastTrace) {
    {
        const auto held = recording_on_drive();
        int removed = 0;
        // The command runs to its end; its answer is cut after one byte.
        call("fail_shell", {{"action", "drop"}, {"match", "&& rmdir -- "}, {"after_bytes", 1}});
        EXPECT_NE(failure_of([&] {
                      discard_recording(*adb_, ROOT, held.name, held.unit_id, reviewed(held), [&] { ++removed; });
                  }),
                  "");
        EXPECT_EQ(removed, 1);
        EXPECT_TRUE(folders_of(held).empty());
    }
    {
        const auto held = recording_on_drive();
        EXPECT_EQ(failure_of([&] {
                      discard_recording(*adb_, ROOT, held.name, held.unit_id, reviewed(held),
                                        [] { throw ImportFailure("the copy stays"); });
                  }),
                  "the copy stays");
        const auto pending = discover_pending_discards(*adb_, ROOT);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_TRUE(files_in(host_root_ / pending.front().name).empty());
        int removed = 0;
        discard_recording(*adb_, ROOT, pending.front().name, held.unit_id, std::nullopt, [&] { ++removed; });
        EXPECT_EQ(removed, 1);
        EXPECT_TRUE(folders_of(held).empty());
    }
}

// The folder as it was compared must still be the folder after its move: a file touched right after the
// rename (same size, new time) stops the discard before any file is deleted.
TEST_F(DaridaDiscard, AFileTouchedRightAfterTheRenameStopsTheDiscard) {
    const auto held = recording_on_drive(json::array());
    const std::string pending = ROOT + "/.merovane-discard-" + held.name + "-" + held.unit_id;
    call("change_file", {{"path", pending + "/imu.jsonl"},
                         {"how", "touch"},
                         {"defer", {{"event", "shell"}, {"match", "echo renamed"}, {"when", "after"}}}});
    call("history", {{"clear", true}});
    EXPECT_EQ(failure_of([&] { discard_recording(*adb_, ROOT, held.name, held.unit_id, reviewed(held)); }),
              device_cleanup::CHANGED);
    EXPECT_EQ(files_in(emulator_->host_path(device_, pending)), held.files);
    for (const auto& command : shell_history())
        EXPECT_EQ(command.find("rm --"), std::string::npos) << command;
}

// The glasses finish saving an unfinished recording the user chose to discard right before its move to the
// pending name, or an earlier program moved it and was cut: the pending folder then holds a complete,
// never-imported recording. It is never deleted: it goes back under its own name and the discard is refused.
// A discard cut after its first removal, on the other hand, is finished: the payload goes first, so a
// half-deleted folder never looks finished.
TEST_F(DaridaDiscard, AProblemRecordingTheGlassesFinishedComesBackAndAHalfDeletedOneGoes) {
    const auto complete_after = [&](const std::string& name) {
        EXPECT_EQ(folders_of(Held{name, "", {}}), std::vector<std::string>{name});
        const auto files = files_in(host_root_ / name);
        for (auto file : FILES) EXPECT_FALSE(files.at(std::string(file)).empty()) << file;
        EXPECT_FALSE(files.contains("failure.json"));
        EXPECT_EQ(adb_->clip_names(ROOT), std::vector<std::string>{name});
    };
    {  // finished between the look and the move
        const std::string name = call("add_darida_recording", {{"variant", "failure"}})["name"];
        call("finish_recording",
             {{"name", name}, {"defer", {{"event", "shell"}, {"match", " mv -- "}, {"when", "before"}}}});
        const FileDigests shown = problem_record(*adb_, ROOT, ROOT + "/" + name);
        EXPECT_EQ(failure_of([&] { discard_problem_recording(*adb_, ROOT, name, shown); }),
                  PROBLEM_NOW_COMPLETE);
        complete_after(name);
        call("run", {{"command", "rm -r " + ROOT + "/" + name}});
    }
    {  // finished, then moved by a program that was cut: the next session's resumption restores it
        const std::string name = call("add_darida_recording", {{"variant", "failure"}})["name"];
        call("finish_recording", {{"name", name}});
        call("run",
             {{"command", "mv " + ROOT + "/" + name + " " + ROOT + "/.merovane-discard-problem-" + name}});
        const auto pending = discover_pending_problem_discards(*adb_, ROOT);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(
            failure_of([&] { discard_problem_recording(*adb_, ROOT, pending.front().name, std::nullopt); }),
            PROBLEM_NOW_COMPLETE);
        complete_after(name);
        call("run", {{"command", "rm -r " + ROOT + "/" + name}});
    }
    {  // four complete payload files and a failure record, cut after the first removal: what is left no
       // longer adds up to the record in the pending name, so it comes back (still unfinished) and goes with
       // the discard of what the next listing shows
        const std::string name = call("add_darida_recording", {{"variant", "failure"}})["name"];
        const FileDigests shown = problem_record(*adb_, ROOT, ROOT + "/" + name);
        call("fail_shell", {{"action", "unplug_after"}, {"match", "&& rm -- "}});
        EXPECT_NE(failure_of([&] { discard_problem_recording(*adb_, ROOT, name, shown); }), "");
        replug();
        const auto pending = discover_pending_problem_discards(*adb_, ROOT);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_TRUE(files_in(host_root_ / pending.front().name).contains("failure.json"));
        EXPECT_EQ(
            failure_of([&] { discard_problem_recording(*adb_, ROOT, pending.front().name, std::nullopt); }),
            PROBLEM_CHANGED);
        EXPECT_EQ(folders_of(Held{name, "", {}}), std::vector<std::string>{name});
        EXPECT_TRUE(files_in(host_root_ / name).contains("failure.json"));
        discard_problem_recording(*adb_, ROOT, name, problem_record(*adb_, ROOT, ROOT + "/" + name));
        EXPECT_TRUE(folders_of(Held{name, "", {}}).empty());
    }
}

TEST_F(DaridaDiscard, AnUnfinishedRecordingGoesOnlyWithTheAppsOwnFiles) {
    const auto made =
        call("add_darida_recording", {{"variant", {"partial", "failure", "empty"}}, {"file", "imu.jsonl"}});
    const Held unfinished{made["name"], "", files_in(host_root_ / made["name"].get<std::string>())};
    const auto other = call("add_darida_recording", {{"variant", "failure"}});
    const Held foreign{other["name"], "", files_in(host_root_ / other["name"].get<std::string>())};
    call("write_file", {{"path", ROOT + "/" + foreign.name + "/notes.txt"}, {"text", "x"}});

    discard_problem_recording(*adb_, ROOT, unfinished.name, record_of(unfinished.files));
    EXPECT_TRUE(folders_of(unfinished).empty());
    EXPECT_EQ(
        failure_of([&] { discard_problem_recording(*adb_, ROOT, foreign.name, record_of(foreign.files)); }),
        device_cleanup::INVALID);
    EXPECT_EQ(files_in(host_root_ / foreign.name).size(), foreign.files.size() + 1);
}

// A discarded unfinished recording loses only the bytes its row showed. One byte of frames.jsonl flips in
// place, keeping its size and time, after the listing took the record, or right after the move to the pending
// name; or a file appears: the discard then deletes nothing, the folder is back under its own name with what
// it holds now, and that is what the next listing shows and a discard of it deletes. A pending folder named
// before records existed is only ever put back.
TEST_F(DaridaDiscard, AProblemDiscardDeletesOnlyTheBytesTheListShowed) {
    const auto flip = [&](const std::string& path) {
        const fs::path host = emulator_->host_path(device_, path);
        const auto time = fs::last_write_time(host);
        std::string bytes = read_file(host);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0xFF);
        testing::write_file(host, bytes);
        fs::last_write_time(host, time);
    };
    const struct {
        const char* why;
        std::function<void(const std::string& name)> change;
    } cases[] = {
        {"flipped after the listing",
         [&](const std::string& name) { flip(ROOT + "/" + name + "/frames.jsonl"); }},
        {"flipped right after the move",
         [&](const std::string& name) {
             const std::string pending =
                 ROOT + "/.merovane-discard-problem-" + name + "-" +
                 problem_record_digest(problem_record(*adb_, ROOT, ROOT + "/" + name));
             call("change_file",
                  {{"path", pending + "/frames.jsonl"},
                   {"how", "flip"},
                   {"offset", 3},
                   {"defer", {{"event", "shell"}, {"match", "echo renamed"}, {"when", "after"}}}});
         }},
        {"a file written after the listing",
         [&](const std::string& name) {
             call("write_file", {{"path", ROOT + "/" + name + "/camera_index.bin"}, {"text", "x"}});
         }},
    };
    for (const auto& c : cases) {
        const std::string name = call("add_darida_recording", {{"variant", "failure"}})["name"];
        const FileDigests shown = problem_record(*adb_, ROOT, ROOT + "/" + name);
        c.change(name);
        std::set<std::string> names;
        for (const auto& [file, bytes] : files_in(host_root_ / name)) names.insert(file);
        call("history", {{"clear", true}});
        EXPECT_EQ(failure_of([&] { discard_problem_recording(*adb_, ROOT, name, shown); }), PROBLEM_CHANGED)
            << c.why;
        for (const auto& command : shell_history())
            EXPECT_EQ(command.find("rm --"), std::string::npos) << c.why;
        EXPECT_EQ(folders_of(Held{name, "", {}}), std::vector<std::string>{name}) << c.why;
        std::set<std::string> kept;
        for (const auto& [file, bytes] : files_in(host_root_ / name)) kept.insert(file);
        EXPECT_EQ(kept, names) << c.why;
        // The row shown again carries what is there now, and its discard goes through.
        discard_problem_recording(*adb_, ROOT, name, problem_record(*adb_, ROOT, ROOT + "/" + name));
        EXPECT_TRUE(folders_of(Held{name, "", {}}).empty()) << c.why;
    }

    const std::string name = call("add_darida_recording", {{"variant", "failure"}})["name"];
    const auto held = files_in(host_root_ / name);
    const std::string legacy = ".merovane-discard-problem-" + name;
    call("run", {{"command", "mv " + ROOT + "/" + name + " " + ROOT + "/" + legacy}});
    EXPECT_EQ(failure_of([&] { discard_problem_recording(*adb_, ROOT, legacy, std::nullopt); }),
              PROBLEM_CHANGED);
    EXPECT_EQ(files_in(host_root_ / name), held);
}

}  // namespace
}  // namespace merovane
