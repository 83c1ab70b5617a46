// Every device command the program sends, built from the longest inputs it accepts (the longer recordings
// root, a unit id of the longest site id, the longest pending names, the largest sizes and stat lines), must
// reach an adbd that refuses a service request over 4 KiB: the command, as the bridge hands it to the client,
// stays within SHELL_COMMAND_LIMIT, and so the request the client makes of it within SERVICE_REQUEST_LIMIT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>

#include "core/recording.h"
#include "core/recording_state.h"
#include "diagnostics/e2_debugger_fixture.h"
#include "e2/debugger_commands.h"
#include "e2/deletion.h"
#include "e2/deletion_commands.h"
#include "e2/deletion_manifest.h"
#include "e2/e2_recording.h"
#include "e2/usb_device.h"
#include "e2/usb_recording.h"
#include "e2/usb_state.h"
#include "support/failure.h"
#include "sync/device_folder.h"
#include "sync/problem_record.h"

namespace merovane {
namespace {

// Keeps every shell command line the bridge is handed, and answers each client call (shell or push) with the
// next scripted output, or nothing once the script has run out.
class RecordingBridge : public AdbBridge {
  public:
    std::deque<std::string> answers;
    std::vector<std::string> commands;

    std::string run(const std::vector<std::string>& arguments, std::chrono::seconds) override {
        if (arguments.size() == 2 && arguments[0] == "shell") commands.push_back(arguments[1]);
        if (answers.empty()) return {};
        std::string next = answers.front();
        answers.pop_front();
        return next;
    }
    const CancelEvent* cancel_event() const override { return nullptr; }
    void set_cancel_event(const CancelEvent*) override {}
    std::vector<std::string> selector() const override { return {"-t", "3"}; }
};

// What the client asks of the device for a shell command, with a terminal name longer than most.
std::string service_request(const std::string& command) {
    return "shell,v2,TERM=xterm-256color,raw:" + command;
}

const std::string ROOT = "/sdcard/Android/data/io.merovane.darida.debug/files/recordings";
const std::string CLIP = "rec-20260910T185832.079Z";
const std::string SITE = "site-" + std::string(59, 'x');  // the longest site id
const std::string UNIT = "unit_" + SITE + "_20260910T185832079Z_ABCDEFGH";
const std::string DIGEST(64, 'd');
const std::string RETIRING = std::string(PENDING_PREFIX) + CLIP + "-" + UNIT + "-" + DIGEST;
const std::string DISCARDING = std::string(DISCARD_PREFIX) + CLIP + "-" + UNIT;
const std::string PROBLEM = std::string(PROBLEM_DISCARD_PREFIX) + CLIP + "-" + DIGEST;
// The longest folder any Darida command names: a pending retirement of the longest unit id.
const std::string LONGEST = ROOT + "/" + RETIRING;
// Size, device and inode at their widest, both times to the nanosecond.
const std::string SIGNATURE =
    "9223372036854775807|18446744073709551615|18446744073709551615|"
    "2026-09-10 18:58:40.123456789 +0000|2026-09-10 18:58:40.123456789 +0000";
// A USB serial number is a string descriptor: at most 126 characters.
const std::string SERIAL(126, 'S');
const std::string E2_NAME = "20240501_093015";

std::string longest_problem_file() {
    const auto& files = problem_files();
    return *std::max_element(files.begin(), files.end(),
                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
}

Json metadata_with_note(std::size_t note) {
    return Json{{"schema", "merovane.darida.raw.v1"},
                {"created_at", "2026-09-10T18:58:32.079Z"},
                {"files", Json::array({"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"})},
                {"note", std::string(note, 'x')}};
}

TEST(RequestLimit, TheLongestInputsAreLegal) {
    ASSERT_TRUE(is_site_id(SITE));
    ASSERT_FALSE(is_site_id(SITE + "-"));
    ASSERT_TRUE(is_unit_id(UNIT));
    ASSERT_TRUE(parse_pending_retirement(RETIRING));
    ASSERT_LE(RETIRING.size(), MAX_DEVICE_NAME);
    ASSERT_TRUE(parse_pending_discard(DISCARDING));
    ASSERT_TRUE(parse_pending_problem_discard(PROBLEM));
    validate_root(ROOT);
    for (auto package : PACKAGES)
        ASSERT_LE(("/sdcard/Android/data/" + std::string(package) + "/files/recordings").size(), ROOT.size());
    static_assert(SHELL_COMMAND_LIMIT + std::string_view("shell,v2,TERM=xterm-256color,raw:").size() <=
                  SERVICE_REQUEST_LIMIT);
}

TEST(RequestLimit, EveryDeviceCommandFitsWithTheLongestInputs) {
    const std::string problem_file = longest_problem_file();
    const WriteGuard guard{SERIAL, SIGNATURE};
    std::vector<std::string> many;  // a card full of recordings for the work list's looks
    for (int i = 0; i < 500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "rec-20260910T1%05d.079Z", i);
        many.push_back(name);
    }
    e2::SizeMap sizes;
    e2::HashMap hashes;
    for (auto file : e2::NATIVE_FILES) {
        sizes[std::string(file)] = std::numeric_limits<std::int64_t>::max();
        hashes[std::string(file)] = std::string(64, 'e');
    }
    const std::string e2_digest = e2::detail::manifest_digest(sizes, hashes);
    // "discard" is the longest kind, and a discard's manifest names its unit.
    const std::string e2_pending = e2::pending_path("discard", E2_NAME, e2_digest);
    const std::string e2_manifest = e2::manifest_path("discard", E2_NAME, e2_digest);
    const std::string e2_source = std::string(e2::ROOT) + "/" + E2_NAME;
    const std::string fixture = std::string(diagnostics::TEST_NAME_PREFIX) + "235959";
    const std::string fixture_folder = diagnostics::staging_folder(fixture);

    using Action = std::function<void(RecordingBridge&)>;
    const auto send = [](std::string command) {
        return [command](RecordingBridge& adb) { adb.shell(command); };
    };
    const struct Row {
        const char* what;
        Action action;
        std::size_t commands;  // the device commands the row sends
    } rows[] = {
        // Darida: the session's reads and the import.
        {"recording app", [](RecordingBridge& adb) { adb.package(); }, 1},
        {"recordings listing", [](RecordingBridge& adb) { adb.clip_names(ROOT); }, 1},
        {"root listing", send(root_listing_command(ROOT)), 1},
        {"work-list looks",
         [&](RecordingBridge& adb) {
             for (const auto& batch : look_batches(ROOT, many))
                 testing::failure_of([&] { look_at_recordings(adb, ROOT, batch); });
         },
         look_batches(ROOT, many).size()},
        {"import's hashing look and the next recording's",
         [](RecordingBridge& adb) {
             look_at_recordings(adb, ROOT, {{CLIP, true}, {"rec-20260910T235959.999Z", false}});
         },
         1},
        {"unit-id write in one command",
         [&](RecordingBridge& adb) {
             adb.answers = {"renamed"};
             adb.write_metadata(ROOT + "/" + CLIP, metadata_with_note(100), guard);
         },
         1},
        {"unit-id write through a push: guards, then the rename",
         [&](RecordingBridge& adb) {
             adb.answers = {"unchanged", "", "renamed"};
             adb.write_metadata(ROOT + "/" + CLIP, metadata_with_note(SHELL_COMMAND_LIMIT), guard);
         },
         2},
        {"metadata of a pending folder", [](RecordingBridge& adb) { adb.metadata(LONGEST); }, 1},
        {"device hashes of a pending folder", [](RecordingBridge& adb) { adb.checksums(LONGEST); }, 1},
        // Darida: retirement, discards and their resumption.
        {"folder check", send(guard_command(ROOT, LONGEST)), 1},
        {"folder listing", send(names_command(ROOT, LONGEST)), 1},
        {"snapshot of every name an unfinished recording may hold",
         send(snapshot_command(ROOT, LONGEST, problem_files())), 1},
        {"signature-checked delete", send(delete_command(ROOT, LONGEST, problem_file, SIGNATURE)), 1},
        {"move to the pending retirement", send(rename_command(ROOT, ROOT + "/" + CLIP, LONGEST, true)), 1},
        {"move to the pending discard",
         send(rename_command(ROOT, ROOT + "/" + CLIP, ROOT + "/" + DISCARDING, false)), 1},
        {"move to the pending problem discard",
         send(rename_command(ROOT, ROOT + "/" + CLIP, ROOT + "/" + PROBLEM, false)), 1},
        {"a problem discard put back",
         send(rename_command(ROOT, ROOT + "/" + PROBLEM, ROOT + "/" + CLIP, false)), 1},
        {"flush of the move", send(sync_command(ROOT, LONGEST)), 1},
        {"removal of the emptied folder", send(rmdir_command(ROOT, LONGEST)), 1},
        {"record of an unfinished recording", send(problem_record_command(ROOT, ROOT + "/" + PROBLEM)), 1},
        // E2: look, import, recovery.
        {"E2 look with hashes and description",
         [](RecordingBridge& adb) { e2::recording_state(adb, E2_NAME, true, true); }, 1},
        {"E2 sizes",
         [](RecordingBridge& adb) {
             e2::detail::sizes(adb, E2_NAME,
                               std::vector<std::string>(e2::NATIVE_FILES.begin(), e2::NATIVE_FILES.end()));
         },
         1},
        {"E2 hashes", [](RecordingBridge& adb) { e2::checksums(adb, E2_NAME); }, 1},
        {"E2 recordings listing", [](RecordingBridge& adb) { e2::clip_names(adb); }, 1},
        {"E2 probe", [](RecordingBridge& adb) { e2::probe(adb); }, 1},
        {"E2 card health", [](RecordingBridge& adb) { e2::storage_health(adb); }, 1},
        {"E2 clock", [](RecordingBridge& adb) { e2::sync_clock(adb); }, 1},
        // E2: the deletion protocol, largest sizes, with the unit in the manifest.
        {"E2 deletion: manifest and move, each file, finish",
         [&](RecordingBridge& adb) {
             adb.answers.assign(1, "renamed");
             adb.answers.insert(adb.answers.end(), e2::NATIVE_FILES.size(), "removed");
             adb.answers.push_back("finished");
             e2::detail::delete_verified_recording(adb, E2_NAME, sizes, hashes, e2::DISCARD_PREFIX, UNIT);
         },
         e2::NATIVE_FILES.size() + 2},
        {"E2 card listing", send(e2::commands::list_card()), 1},
        {"E2 manifest read", send(e2::commands::read_manifest(e2_manifest)), 1},
        {"E2 temporary manifest removal", send(e2::commands::remove_marker(e2_manifest + ".tmp")), 1},
        {"E2 folder state", send(e2::commands::folder_state(e2_source, e2_pending)), 1},
        {"E2 resumed move", send(e2::commands::resume_rename(e2_source, e2_pending)), 1},
        {"E2 pending listing", send(e2::commands::list_pending(e2_pending, "-mindepth 1")), 1},
        // The field debugger and its own test recordings.
        {"debugger identity", send(e2::debugger_commands::identity()), 1},
        {"debugger processes", send(e2::debugger_commands::processes()), 1},
        {"debugger startup files", send(e2::debugger_commands::startup_files()), 1},
        {"debugger pending paths", send(e2::debugger_commands::pending_paths()), 1},
        {"debugger free name", [](RecordingBridge& adb) { diagnostics::unused_name(adb, 86399); }, 1},
        {"debugger fixture installed",
         [&](RecordingBridge& adb) {
             adb.answers = {"ready"};
             for (std::size_t i = 0; i < e2::NATIVE_FILES.size() + 1; ++i) {
                 adb.answers.push_back("");  // the folder made
                 adb.answers.push_back("");  // the file pushed
             }
             adb.answers.push_back("installed");
             diagnostics::install_fixture(adb, fixture, diagnostics::FixtureVariant::unknown);
         },
         e2::NATIVE_FILES.size() + 3},
        {"debugger fixture removed, every file at once",
         [&](RecordingBridge& adb) {
             std::string files;
             for (const auto& file :
                  diagnostics::fixture_files(fixture, diagnostics::FixtureVariant::unknown))
                 files += fixture_folder + "/" + file.path + "\n";
             std::string folders = fixture_folder + "\n";
             for (auto sub : e2::NATIVE_FOLDERS) folders += fixture_folder + "/" + std::string(sub) + "\n";
             // The final folder holds nothing yet; the staging folder the whole fixture.
             adb.answers = {"", diagnostics::fixture_marker(fixture), files, folders, "removed", "removed"};
             diagnostics::remove_owned_fixture(adb, fixture, true);
         },
         6},
    };
    for (const auto& row : rows) {
        RecordingBridge adb;
        // Only what is sent counts here: a scripted answer that a reading refuses is fine.
        testing::failure_of([&] { row.action(adb); });
        EXPECT_EQ(adb.commands.size(), row.commands) << row.what;
        for (const auto& command : adb.commands) {
            EXPECT_LE(command.size(), SHELL_COMMAND_LIMIT) << row.what << ": " << command.size() << " bytes";
            EXPECT_LE(service_request(command).size(), SERVICE_REQUEST_LIMIT) << row.what;
        }
    }
}

}  // namespace
}  // namespace merovane
