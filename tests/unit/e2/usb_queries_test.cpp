// E2 queries over a scripted bridge: the exact command texts, strict reading of device output, the SD-card
// rules and their order, the clock tolerance, inspection records and the problem message.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "core/adb.h"
#include "core/text.h"
#include "e2/usb_device.h"
#include "e2/usb_import.h"
#include "e2/usb_recording.h"
#include "e2/usb_state.h"
#include "platform/fs.h"
#include "support/failure.h"
#include "support/temp_dir.h"

namespace merovane::e2 {
namespace {

using namespace std::chrono_literals;

// Answers each shell command from `answer` (which may throw) and records the commands and their time limits.
class ScriptedBridge : public AdbBridge {
  public:
    // Left empty, it makes every command that is not a pull fail with COMMUNICATION_MESSAGE, which
    // is how tests play a lost device.
    std::function<std::string(const std::string& command)> answer;
    std::vector<std::string> commands;
    std::vector<std::chrono::seconds> timeouts;
    // Source and destination of each attempted copy. An empty list is the tests' proof that no
    // copy was started.
    std::vector<std::pair<std::string, std::filesystem::path>> pulls;

    // For anything but a pull, the second argument is taken as the whole command text. The at()
    // calls throw on a shorter argument list instead of reading past its end.
    std::string run(const std::vector<std::string>& arguments, std::chrono::seconds timeout) override {
        if (arguments.at(0) == "pull") {
            pulls.emplace_back(arguments.at(1), arguments.at(2));
            throw ImportFailure(COMMUNICATION_MESSAGE);
        }
        // Recording comes before answering, so a command that then fails is still counted and can
        // be compared.
        commands.push_back(arguments.at(1));
        timeouts.push_back(timeout);
        if (!answer) throw ImportFailure(COMMUNICATION_MESSAGE);
        return std::string(text::trim(answer(arguments.at(1))));
    }
    const CancelEvent* cancel_event() const override { return nullptr; }
    void set_cancel_event(const CancelEvent*) override {}
};

// Answers in the order given, whatever the command.
std::function<std::string(const std::string&)> in_order(std::deque<std::string> outputs) {
    // The closure owns its copy of the queue and is mutable because each call removes the front.
    // One command more than the outputs given fails as a communication error, which exposes
    // unplanned queries.
    return [outputs](const std::string&) mutable {
        if (outputs.empty()) throw ImportFailure(COMMUNICATION_MESSAGE);
        std::string next = outputs.front();
        outputs.pop_front();
        return next;
    };
}

using testing::failure_of;

const std::string NAME = "20240501_093015";
const std::string R = "/customer/sd/20240501_093015";
// Builds absolute paths, one per line, in the form find prints them when started at R.
std::string listing(const std::vector<std::string>& relative) {
    std::string text;
    for (const auto& path : relative) text += R + "/" + path + "\n";
    return text;
}

// A fresh vector of strings, which a test may reverse, shorten or extend without touching
// NATIVE_FILES.
std::vector<std::string> native() {
    return {NATIVE_FILES.begin(), NATIVE_FILES.end()};
}

// Joins one stat per file with "&&", so two files give "stat -c %s R/a && stat -c %s R/b" with R
// written out. In a shell the first failing stat ends the chain, leaving fewer lines than files.
std::string stat_command(const std::vector<std::string>& files) {
    std::string command;
    for (const auto& file : files)
        command += (command.empty() ? "" : " && ") + ("stat -c %s " + R + "/" + file);
    return command;
}

// Has the length and lowercase form of a SHA-256 digest in hex, which the strict reader demands.
const std::string HASH(64, 'a');

// A device folder answering the compound look at it: the listing, a size for each native regular file and
// "-" for the others, the device's hashes when asked for (all HASH) and the description files when asked for.
struct DeviceFolder {
    std::vector<std::string> files = native();
    std::vector<std::string> links;
    // The four folders that the native paths imply; any other folder in the listing is reported as
    // unexpected.
    std::vector<std::string> folders = {"Audio", "Camera0", "Camera1", "Sensors"};
    // Only exceptions go in here: a listed native file without an entry is printed with size 100.
    std::map<std::string, std::int64_t> sizes;
    // Setting this bypasses listing(), which would put R in front of every path, so a test can
    // print lines that lie outside the folder.
    std::optional<std::string> link_lines;  // the links section as printed, when given
    std::string metainfo =
        R"({"deviceSn": "E2SN0001", "sessionId": "20240501_093015", "datasetType": "standard"})";
    std::string csv = "frame_timestamp_us,exposure_start_utc_ns\n1714555815250999,1714555815250999999\n";

    // The sections must come out in the order state_command asks for them: hashes, listing, sizes,
    // description, end. The reader goes by that order, so a change to the command needs the same
    // change here.
    std::string output(bool hashes, bool description) const {
        std::string out;
        // Hashes are printed for all native files even when a test removed some from the folder;
        // the hash part does not depend on files.
        if (hashes) {
            for (auto file : NATIVE_FILES) out += HASH + "  " + R + "/" + std::string(file) + "\n";
            out += ":hashed\n";
        }
        // With no files, folders or links the whole listing section is left out, which is what the
        // shell's "if" around the finds does when the recording folder does not exist.
        if (!files.empty() || !folders.empty() || !links.empty() || link_lines) {
            out += ":listing\n" + listing(files) + ":files\n" + link_lines.value_or(listing(links)) +
                   ":links\n" + listing(folders) + ":listed\n";
        }
        out += ":sizes\n";
        // Sizes follow NATIVE_FILES, not the order of files, because the device loops over a fixed
        // list of names. A native path that is a link is not in files and so prints "-".
        for (auto file : NATIVE_FILES) {
            const std::string name(file);
            if (std::find(files.begin(), files.end(), name) == files.end()) {
                out += "-\n";
            } else {
                out += std::to_string(sizes.contains(name) ? sizes.at(name) : 100) + "\n";
            }
        }
        out += ":sized\n";
        if (description) out += ":description\n" + metainfo + "\n:camera0\n" + csv + "\n";
        return out + ":end\n";
    }

    std::function<std::string(const std::string&)> answer() const {
        // The folder is copied into the closure, so every change to it must be made before
        // answer() is called. Later changes have no effect on the bridge.
        return [*this](const std::string& command) -> std::string {
            // Tries the four combinations of hashes and description and answers the one whose
            // command text matches exactly. Any other command, or a look at another recording,
            // fails as a communication error.
            for (const bool hashes : {false, true}) {
                for (const bool description : {false, true}) {
                    if (command == state_command(NAME, hashes, description))
                        return output(hashes, description);
                }
            }
            throw ImportFailure(COMMUNICATION_MESSAGE);
        };
    }
};

TEST(E2Probe, OnlyTheExactAnswerIsAnE2) {
    const std::string command =
        "if [ -r /customer/sample_code/bin/sxr/prog_sxrservice ] && [ -d /customer/sd ]; then printf "
        "MEROVANE_E2; fi";
    // The comparison covers the whole answer: one letter too many or another case is not an E2.
    for (const auto& [output, expected] : std::vector<std::pair<std::string, bool>>{
             {"MEROVANE_E2", true}, {"", false}, {"MEROVANE_E2X", false}, {"merovane_e2", false}}) {
        ScriptedBridge adb;
        adb.answer = in_order({output});
        EXPECT_EQ(probe(adb), expected) << output;
        EXPECT_EQ(adb.commands, std::vector<std::string>{command});
        EXPECT_EQ(adb.timeouts, std::vector<std::chrono::seconds>{5s});
    }
    ScriptedBridge failing;  // no answer: every command fails
    // A bridge failure is turned into "not an E2" and does not reach the caller as an exception.
    EXPECT_FALSE(probe(failing));
}

TEST(E2SyncClock, SetsWholeSecondsThenAcceptsTenSecondsEitherWay) {
    // 2024-05-01T09:30:15.999Z: the fraction is dropped, never rounded.
    const auto pc = std::chrono::system_clock::time_point(1714555815999ms);
    // 1714555815999 ms divided by 1000 without rounding gives 1714555815; rounding up would give
    // 1714555816 and the set command below would show :16.
    const std::int64_t written = 1714555815;
    // The marker stands behind "&&", so it is printed only after the system clock, the hardware
    // clock and sync have all succeeded. The readback follows in the same command, which keeps the
    // delay between setting and reading small.
    const std::string set =
        "date -u -s '2024-05-01 09:30:15' >/dev/null && TZ=UTC0 hwclock -w -u && sync && echo "
        "MEROVANE_CLOCK_SET && date -u +%s";
    const std::string off = CLOCK_OFF_MESSAGE;
    // The limit includes its end: a readback 10 seconds off passes and 11 seconds off fails, in
    // both directions. Text that is no plain number is reported as unreadable, not as a wrong
    // clock.
    const std::pair<std::string, std::string> cases[] = {
        {std::to_string(written), ""},       {std::to_string(written + 10), ""},
        {std::to_string(written - 10), ""},  {std::to_string(written + 11), off},
        {std::to_string(written - 11), off}, {"Wed May  1 09:30:15 UTC 2024", CLOCK_UNREADABLE_MESSAGE},
        {"", CLOCK_UNREADABLE_MESSAGE},
    };
    for (const auto& [readback, expected] : cases) {
        ScriptedBridge adb;
        // The marker line ends in a carriage return and newline here, so the reader has to accept
        // both line ending styles.
        adb.answer = in_order({"MEROVANE_CLOCK_SET\r\n" + readback});
        EXPECT_EQ(failure_of([&] { sync_clock(adb, pc); }), expected) << readback;
        // One command even when the readback is refused: there is no second attempt at setting the
        // clock.
        EXPECT_EQ(adb.commands, std::vector<std::string>{set});
        EXPECT_EQ(adb.timeouts, std::vector<std::chrono::seconds>{30s});
    }
    ScriptedBridge failing;
    EXPECT_EQ(failure_of([&] { sync_clock(failing, pc); }), COMMUNICATION_MESSAGE);
    // A device whose shell loses exit statuses: a failing step shows only as a missing marker.
    for (const std::string output : {"", "hwclock: can't open '/dev/misc/rtc': No such file or directory"}) {
        ScriptedBridge silent;
        // The time that follows is exactly right, so judging by the clock alone would accept a
        // device on which hwclock failed.
        silent.answer = in_order({output + "\n" + std::to_string(written)});
        EXPECT_EQ(failure_of([&] { sync_clock(silent, pc); }), COMMUNICATION_MESSAGE) << output;
        EXPECT_EQ(silent.commands.size(), 1u);
    }
}

// The first three strings are what the device prints in its mount, kernel and marker sections; the
// rest is the expected result.
struct HealthCase {
    std::string mount, kernel, marker;
    std::string code, message;
    std::vector<std::string> details;
};

TEST(E2StorageHealth, RulesApplyInOrderWithDetails) {
    // The reference mount: the card's partition, at /customer/sd, as vfat and writable. The cases
    // below change one of these at a time, and any difference makes the card unavailable.
    const std::string mounted =
        "/dev/mmcblk0p1 on /customer/sd type vfat (rw,relatime,fmask=0022,dmask=0022,errors=remount-ro)";
    const std::string unmounted =
        "[    2.1] FAT-fs (mmcblk0p1): Volume was not properly unmounted. Some data may be corrupt.";
    const std::string mmc = "[    1.5] mmc0: error -110 whilst initialising SD card";
    const std::string cluster = "[    3.0] FAT-fs (mmcblk0p1): error, invalid cluster chain";
    const char* unavailable = "SDカードが読み書き可能な状態ではありません。カードをMacで確認してください。";
    const char* io =
        "SDカードとの読み書きでエラーが検出されました。原本を保持し、カードをMacで確認してください。";
    const char* unclean_marker =
        "前回の電源終了は確認できませんでした。現在のSDカードと録画データを照合して処理します。";
    const char* unclean_volume =
        "前回のSDカード終了は確認できませんでした。現在のSDカードと録画データを照合して処理します。";
    const char* ok = "SDカードは正常にマウントされています。";
    const char* confirmed = "E2の前回の安全停止を確認済みです。";
    // The first matching rule decides the code: mount, then I/O error, then an unclean marker,
    // then an improperly unmounted volume. A read-only card with an mmc0 error and an unclean
    // marker is therefore "unavailable", yet its details still list the error and the marker. An
    // invalid cluster chain is only noted, and a clean marker outweighs the unmounted warning.
    const HealthCase cases[] = {
        {mounted, "", "clean", "ok", ok, {"previous_shutdown=clean"}},
        {mounted, "", "", "ok", ok, {}},
        {mounted, "", "something else", "ok", ok, {}},
        {"/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime)",
         "",
         "clean",
         "unavailable",
         unavailable,
         {"previous_shutdown=clean"}},
        {"/dev/mmcblk0p1 on /mnt/sd type vfat (rw,relatime)", "", "", "unavailable", unavailable, {}},
        {"/dev/mmcblk0p1 on /customer/sd type exfat (rw,relatime)", "", "", "unavailable", unavailable, {}},
        {"", "", "", "unavailable", unavailable, {}},
        {"/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime)",
         mmc,
         "unclean",
         "unavailable",
         unavailable,
         {mmc, "previous_shutdown=unclean"}},
        {mounted, mmc, "clean", "io-error", io, {mmc, "previous_shutdown=clean"}},
        {mounted,
         "[ 9.9] Buffer I/O error on dev mmcblk0p1, logical block 7",
         "",
         "io-error",
         io,
         {"[ 9.9] Buffer I/O error on dev mmcblk0p1, logical block 7"}},
        {mounted,
         mmc + "\n" + unmounted,
         "unclean",
         "io-error",
         io,
         {mmc, unmounted, "previous_shutdown=unclean"}},
        {mounted, cluster, "", "ok", ok, {cluster}},
        {mounted, unmounted, "", "unclean", unclean_volume, {unmounted}},
        {mounted, unmounted, "clean", "ok", confirmed, {unmounted, "previous_shutdown=clean"}},
        {mounted, unmounted, "unclean", "unclean", unclean_marker, {unmounted, "previous_shutdown=unclean"}},
        {mounted,
         "\n" + cluster + "\n\n" + unmounted + "\n",
         "unclean",
         "unclean",
         unclean_marker,
         {cluster, unmounted, "previous_shutdown=unclean"}},
        {mounted, "", "unclean", "unclean", unclean_marker, {"previous_shutdown=unclean"}},
    };
    for (const auto& c : cases) {
        ScriptedBridge adb;
        // An empty kernel or marker leaves a blank line in its section. Blank lines must not turn
        // up in the details.
        adb.answer =
            in_order({":mount\n" + c.mount + "\n:kernel\n" + c.kernel + "\n:marker\n" + c.marker + "\n:end"});
        const StorageHealth health = storage_health(adb);
        EXPECT_EQ(health, (StorageHealth{c.code, c.message, c.details}))
            << c.mount << " | " << c.kernel << " | " << c.marker;
        // An unclean shutdown alone does not forbid deletion on the device; an I/O error or an
        // unavailable card does.
        EXPECT_EQ(health.safe_to_delete(), c.code == "ok" || c.code == "unclean");
        // A grep that finds nothing exits nonzero although that is an ordinary result. The "||
        // true" parts and the semicolons let the remaining sections and the final marker print
        // anyway, and tail keeps the kernel part to 20 lines.
        EXPECT_EQ(
            adb.commands,
            std::vector<std::string>{
                "echo :mount; mount | grep ' on /customer/sd ' || true; echo :kernel; dmesg | grep -i -E "
                "'FAT-fs \\(mmcblk0p1\\):|Buffer I/O error|end_request: I/O error|mmc0:.*error' | tail -20 "
                "|| "
                "true; echo :marker; cat /tmp/e2-previous-shutdown.txt 2>/dev/null || true; echo :end"});
        // A look at the card gets 10 seconds, far less than the hour allowed for hashing.
        EXPECT_EQ(adb.timeouts, std::vector<std::chrono::seconds>{10s});
    }
}

TEST(E2StorageHealth, AnyFailedOrCutReadingIsUnknownWithoutDetails) {
    const std::string mount = "/dev/mmcblk0p1 on /customer/sd type vfat (rw,relatime)";
    const std::string kernel = "[ 1.0] mmc0: error -110";
    // Each text breaks the answer in one place while its mount line would pass on its own, so the
    // result has to come from checking the section markers and not from the mount alone.
    const std::optional<std::string> outputs[] = {
        std::nullopt,                                                            // the bridge failed
        ":mount\n" + mount + "\n:kernel\n" + kernel + "\n:marker\nclean",        // cut before its end
        ":mount\n" + mount + "\n:kernel\n" + kernel + "\n:end",                  // no marker section
        mount + "\n:kernel\n" + kernel + "\n:marker\nclean\n:end",               // no mount section
        ":mount\n" + mount + "\n:marker\nclean\n:kernel\n" + kernel + "\n:end",  // out of order
    };
    for (const auto& output : outputs) {
        ScriptedBridge adb;
        adb.answer = [&](const std::string&) -> std::string {
            // A cancellation is thrown here, not an ImportFailure, and it too ends as "unknown"
            // without leaving storage_health.
            if (!output) throw ImportCancelled();
            return *output;
        };
        const StorageHealth health = storage_health(adb);
        // The details stay empty even where the kernel lines arrived whole: a partial reading is
        // not passed on as evidence.
        EXPECT_EQ(
            health,
            (StorageHealth{"unknown",
                           "SDカードの状態を確認できません。録画はコピーできますが、端末からは削除しません。",
                           {}}))
            << output.value_or("(failed)");
        // Without a confirmed state the recordings may still be copied, but deletion on the device
        // stays off.
        EXPECT_FALSE(health.safe_to_delete());
    }
}

TEST(E2ClipNames, OnlyWholeRecordingNamesSorted) {
    ScriptedBridge adb;
    adb.answer =
        in_order({"20240502_000000\ne2\n.e2-delete-20240501_093015-abc\n20240501_093015\n20240501_0930150\n"
                  " 20240101_000000\n20240101_000000.txt\n"});
    EXPECT_EQ(clip_names(adb), (std::vector<std::string>{"20240501_093015", "20240502_000000"}));
    EXPECT_EQ(adb.commands, std::vector<std::string>{"if [ -d /customer/sd ]; then ls -1 /customer/sd; fi"});
    // An empty answer, as from a device without the card folder, is an empty list and no failure.
    adb.answer = in_order({""});
    EXPECT_TRUE(clip_names(adb).empty());
}

TEST(E2Inspection, CompleteFolderListsEverythingInListingOrder) {
    DeviceFolder folder;
    // Reversing makes the listing order differ from NATIVE_FILES, so the comparison of files below
    // fails if the inspection puts them in its own order.
    std::reverse(folder.files.begin(), folder.files.end());
    ScriptedBridge adb;
    adb.answer = folder.answer();
    const auto inspection = inspect_recording(adb, NAME);
    EXPECT_TRUE(inspection.complete());
    EXPECT_TRUE(inspection.recoverable());
    EXPECT_EQ(inspection.files, folder.files);
    EXPECT_EQ(inspection.sizes.size(), 14u);
    // An inspection asks for neither hashes nor the description, so it stays a quick look and
    // needs a single command.
    EXPECT_EQ(adb.commands, std::vector<std::string>{state_command(NAME, false, false)});
    EXPECT_TRUE(complete(adb, NAME));
}

TEST(E2Inspection, ProblemsAreSortedIntoTheirLists) {
    // The expected records are filled by position: name, files, sizes, missing, empty, unexpected,
    // links. A new or moved field in RecordingInspection shifts the meaning of each initializer
    // here.
    struct Case {
        const char* label;
        DeviceFolder folder;
        RecordingInspection expected;
    };
    std::vector<Case> cases;
    {
        DeviceFolder f;
        f.files.push_back("Camera0/debug.log");
        f.folders.push_back("Extra");
        // The native files are still all present, so only the unexpected list fills up. Folders
        // get a trailing slash there, which tells them from files.
        RecordingInspection e{NAME, native(), {}, {}, {}, {"Camera0/debug.log", "Extra/"}, {}};
        cases.push_back({"foreign file and folder", f, e});
    }
    {
        DeviceFolder f;
        f.files.erase(f.files.begin());  // Audio/audio.mp4 is a link
        // A link in the place of a native file counts twice: as a link, and as missing because no
        // regular file is there.
        f.links = {"Audio/audio.mp4"};
        const auto all = native();
        std::vector<std::string> present(all.begin() + 1, all.end());
        cases.push_back({"link", f, {NAME, present, {}, {"Audio/audio.mp4"}, {}, {}, {"Audio/audio.mp4"}}});
    }
    {
        DeviceFolder f;
        // An empty file stays in files and keeps its size of 0; it is also named in the empty list
        // and is not counted as missing.
        f.sizes["Sensors/mag.csv"] = 0;
        cases.push_back({"empty", f, {NAME, native(), {}, {}, {"Sensors/mag.csv"}, {}, {}}});
    }
    {
        DeviceFolder f;
        // Files keep the listing order, metainfo.json before Audio/audio.mp4, while unexpected and
        // links are sorted by bytes. That is why "Zeta/" comes before "zz" although the device
        // listed them in different sections.
        f.files = {"metainfo.json", "Extra/x.bin", "Audio/audio.mp4", "zz"};
        f.folders = {"Sensors", "Zeta", "Extra", "Camera0/sub"};
        // Camera1 is a link in place of a folder. It is reported once, under links, and the native
        // files below it are missing.
        f.links = {"id.txt", "Camera1"};
        std::vector<std::string> missing;
        for (auto file : NATIVE_FILES) {
            if (file != "metainfo.json" && file != "Audio/audio.mp4") missing.emplace_back(file);
        }
        cases.push_back({"mixed",
                         f,
                         {NAME,
                          {"metainfo.json", "Audio/audio.mp4"},
                          {},
                          missing,
                          {},
                          {"Camera0/sub/", "Extra/", "Extra/x.bin", "Zeta/", "zz"},
                          {"Camera1", "id.txt"}}});
    }
    {
        DeviceFolder f;
        // Without any entry the answer has no listing section. This is read as a folder with all
        // its native files missing, not as a broken answer.
        f.files.clear();
        f.folders.clear();
        cases.push_back({"missing folder", f, {NAME, {}, {}, native(), {}, {}, {}}});
    }
    for (auto& c : cases) {
        // Fills in the expected sizes for the files that are present. The only size set in these
        // cases is a zero, so an entry means 0 and no entry means the default 100.
        for (const auto& file : c.expected.files)
            c.expected.sizes[file] = c.folder.sizes.contains(file) ? 0 : 100;
        ScriptedBridge adb;
        adb.answer = c.folder.answer();
        const auto inspection = inspect_recording(adb, NAME);
        EXPECT_EQ(inspection, c.expected) << c.label;
        EXPECT_FALSE(inspection.complete()) << c.label;
        // Missing or empty files alone leave a recording recoverable. An unexpected entry or a
        // link does not, as its content is outside the known structure.
        EXPECT_EQ(inspection.recoverable(), c.expected.unexpected.empty() && c.expected.links.empty())
            << c.label;
        // Both verdicts are worked out from the record already read, without asking the device
        // again.
        EXPECT_EQ(adb.commands.size(), 1u) << c.label;
    }
}

TEST(E2Inspection, EqualityNoticesAnyChange) {
    DeviceFolder folder;
    ScriptedBridge adb;
    adb.answer = folder.answer();
    // Two looks at an unchanged folder must compare equal, or a caller comparing looks would see a
    // change that did not happen.
    const auto first = inspect_recording(adb, NAME);
    EXPECT_EQ(inspect_recording(adb, NAME), first);
    auto resized = first;
    // One byte more in a single file is enough to make the records differ.
    resized.sizes["id.txt"] += 1;
    EXPECT_NE(resized, first);
    auto reordered = first;
    // The order of the listing is part of the comparison, so the same files in another order count
    // as a change.
    std::swap(reordered.files[0], reordered.files[1]);
    EXPECT_NE(reordered, first);
}

TEST(E2Inspection, UntrustworthyListingsFail) {
    const std::vector<std::pair<const char*, std::function<void(DeviceFolder&)>>> cases = {
        {"file listed twice", [](DeviceFolder& f) { f.files.push_back("id.txt"); }},
        {"link listed twice",
         [](DeviceFolder& f) {
             f.links = {"x", "x"};
         }},
    };
    for (const auto& [label, change] : cases) {
        DeviceFolder folder;
        change(folder);
        ScriptedBridge adb;
        adb.answer = folder.answer();
        EXPECT_EQ(failure_of([&] { inspect_recording(adb, NAME); }), LISTING_MESSAGE) << label;
        // complete answers false where inspect_recording throws, so its caller needs no handler
        // for a bad listing.
        EXPECT_FALSE(complete(adb, NAME));
    }
    // The first path begins with the same characters as R but belongs to another folder, so a
    // prefix check has to include the slash. The second is the recording folder itself, which is
    // no entry inside it.
    for (const std::string outside : {"/customer/sd/20240501_0930150/id.txt", "/customer/sd/20240501_093015",
                                      "id.txt", "/other/20240501_093015/id.txt"}) {
        DeviceFolder folder;
        folder.link_lines = outside + "\n";
        ScriptedBridge adb;
        adb.answer = folder.answer();
        EXPECT_EQ(failure_of([&] { inspect_recording(adb, NAME); }), LISTING_MESSAGE) << outside;
    }
}

TEST(E2Inspection, InvalidNameFailsBeforeAnyCommand) {
    // The name becomes part of a shell command and of a device path. One digit too many, a step to
    // the parent folder, a second command after a semicolon and an empty name must all be stopped
    // before either is built.
    for (const std::string name : {"20240501_0930151", "../20240501_093015", "20240501_093015;reboot", ""}) {
        ScriptedBridge adb;
        // Each of these entry points checks the name for itself, so none depends on an earlier
        // call having done so.
        for (const auto& action : std::vector<std::function<void()>>{
                 [&] { inspect_recording(adb, name); }, [&] { sizes(adb, name); },
                 [&] { checksums(adb, name); }, [&] { describe(adb, name, "site"); },
                 [&] { detail::remote(name); }}) {
            EXPECT_EQ(failure_of(action), NAME_MESSAGE) << name;
        }
        EXPECT_FALSE(complete(adb, name));
        // Checked after all the actions and after complete, so it covers every call made with this
        // name.
        EXPECT_TRUE(adb.commands.empty());
    }
}

TEST(E2State, OneCommandHashesFirstThenLooksThenReadsTheDescription) {
    // The finds are joined by "&&", so one that fails keeps back the marker after it and the
    // reader sees an unfinished listing. The size loop stands outside the "if" and prints "-" for
    // a name that is absent or a link, so a missing folder still gives a line per native file.
    const std::string look =
        "if [ -d \"$R\" ] && [ ! -L \"$R\" ]; then echo :listing && find \"$R\" -type f -print && echo "
        ":files "
        "&& find \"$R\" -type l -print && echo :links && find \"$R\" -mindepth 1 -type d -print && echo "
        ":listed; fi; echo :sizes; for f in Audio/audio.mp4 Audio/metainfo.csv "
        "Camera0/camera_params.json Camera0/metainfo.csv Camera0/video.mp4 "
        "Camera1/camera_params.json "
        "Camera1/metainfo.csv Camera1/video.mp4 Sensors/accel.csv Sensors/gyro.csv "
        "Sensors/imu_calibration.json Sensors/mag.csv id.txt metainfo.json; do if [ -f \"$R/$f\" ] "
        "&& [ ! -L \"$R/$f\" ]; then stat -c %s \"$R/$f\"; else echo -; fi; done; echo :sized; ";
    const std::string set = "R=" + R + "; ";
    EXPECT_EQ(state_command(NAME, false, false), set + look + "echo :end");
    // Only sha256sum succeeding on all files prints ":hashed". The semicolon after it lets the
    // look run even when hashing failed.
    std::string hashes = "sha256sum";
    for (auto file : NATIVE_FILES) hashes += " \"$R\"/" + std::string(file);
    // The bare echo after each cat ends the file's last line, so the next marker starts on its own
    // line even when the file has no final newline.
    const std::string description =
        "echo :description; [ -f \"$R\"/metainfo.json ] && [ ! -L \"$R\"/metainfo.json ] && cat "
        "\"$R\"/metainfo.json; echo; echo :camera0; [ -f \"$R\"/Camera0/metainfo.csv ] && [ ! -L "
        "\"$R\"/Camera0/metainfo.csv ] && cat \"$R\"/Camera0/metainfo.csv; echo; ";
    EXPECT_EQ(state_command(NAME, true, true),
              set + hashes + " && echo :hashed; " + look + description + "echo :end");

    DeviceFolder folder;
    ScriptedBridge adb;
    adb.answer = folder.answer();
    const auto state = recording_state(adb, NAME, true);
    // The lines below dereference the checksums, so the test has to stop here when they are
    // absent.
    ASSERT_TRUE(state.checksums.has_value());
    EXPECT_EQ(state.checksums->size(), 14u);
    EXPECT_EQ(state.checksums->at("Camera0/video.mp4"), HASH);
    EXPECT_TRUE(state.require_inspection().complete());
    EXPECT_EQ(native_sizes(state.require_inspection()).at("id.txt"), 100);
    // Hashing reads every byte of the recording on the device, so this form of the look is given
    // an hour.
    EXPECT_EQ(adb.timeouts, std::vector<std::chrono::seconds>{3600s});
}

// Some adbd builds refuse a service request longer than 4 KiB: every form of the look fits under it (the
// recording name has one fixed length).
TEST(E2State, CommandsFitTheSmallestServiceRequest) {
    // The service prefix is sent along with the command: "shell,v2,raw:" is 13 characters, which
    // leaves 4096 - 13 = 4083 for the text.
    const std::size_t limit = 4096 - std::string("shell,v2,raw:").size();
    for (const bool hashes : {false, true}) {
        for (const bool description : {false, true})
            EXPECT_LT(state_command("99991231_235959", hashes, description).size(), limit);
    }
    // The chained form carries two looks in one command, so lengthening the shared text costs room
    // twice here.
    EXPECT_LT(chained_state_command("99991231_235959", "99991231_235958").size(), limit);
}

// The look after one copy carries the next recording's first look: each part is read on its own, the first
// as a look of its own is, and the next one only when it was seen whole.
TEST(E2State, AChainedLookReadsEachRecordingOnItsOwn) {
    const std::string NEXT = "20240501_093016";
    const std::string own = DeviceFolder().output(true, false);
    std::string next = own;
    // The search goes on from the place just replaced. The new text does not contain R, so the
    // loop moves forward and ends once every path names the next recording.
    for (auto at = next.find(R); at != std::string::npos; at = next.find(R, at))
        next.replace(at, R.size(), "/customer/sd/" + NEXT);
    const std::string unhashed = DeviceFolder().output(false, false);
    // Taking 5 characters off the end removes exactly ":end" and its newline, so such a part is
    // whole except for its final marker. When this happens to the first part, the second one is
    // given up as well, although its own text is intact.
    const struct {
        const char* what;
        std::string output;
        bool own_look;  // the first recording's tree was read
        bool next_look;
    } cases[] = {
        {"both whole", own + next, true, true},
        {"the next one cut short", own + next.substr(0, next.size() - 5), true, false},
        {"the next one not hashed", own + unhashed, true, false},
        {"the next one's lines under the first one's name", own + own, true, false},
        {"nothing of the next one", own, true, false},
        {"the first one cut short", own.substr(0, own.size() - 5) + next, false, false},
    };
    for (const auto& c : cases) {
        const auto [first, second] = read_chained_state(NAME, NEXT, c.output);
        // The hashes precede the look and have their own marker, so damage to the look, or to the
        // next recording's part, leaves them usable.
        EXPECT_EQ(first.checksums.has_value(), true) << c.what;
        EXPECT_EQ(first.inspection.has_value(), c.own_look) << c.what;
        EXPECT_EQ(second.has_value(), c.next_look) << c.what;
        // When a second state is returned, its inspection and checksums are both present, which is
        // why they are read here without a check.
        if (second) {
            EXPECT_EQ(second->inspection->name, NEXT);
            EXPECT_EQ(second->checksums->size(), 14u);
        }
    }
    // The first recording's hashes missing fail the look after its copy, whatever follows.
    EXPECT_EQ(failure_of([&] { read_chained_state(NAME, NEXT, unhashed + next); }), CHECKSUM_MESSAGE);

    // One command, with the hashing limit for each of the two recordings.
    ScriptedBridge adb;
    adb.answer = in_order({own + next});
    const auto [first, second] = chained_recording_state(adb, NAME, NEXT);
    EXPECT_TRUE(second.has_value());
    EXPECT_EQ(adb.commands, std::vector<std::string>{chained_state_command(NAME, NEXT)});
    // Twice the 3600 seconds of a single hashed look, as two recordings are hashed in one command.
    EXPECT_EQ(adb.timeouts, std::vector<std::chrono::seconds>{7200s});
}

// The answer is read by its exact shape: a section out of place, a line too many or too few, or a marker a
// file name forges never passes as a look at the folder.
TEST(E2State, AnAnswerOutOfShapeIsNeverALook) {
    const std::string good = DeviceFolder().output(false, false);
    // Replaces the first occurrence only. The searched text must occur in the good answer,
    // otherwise replace throws and the test fails.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The message tells which part was out of shape. In the "-" case the first native file is
    // listed as a regular file but has no size, so the two sections contradict each other. In the
    // last case a file name with a line break prints ":files" itself, which closes the file
    // section early and puts the real paths in the wrong place.
    const std::pair<std::string, std::string> cases[] = {
        {good.substr(0, good.size() - 5), LISTING_MESSAGE},           // cut before its final marker
        {replaced(":listed\n", ""), LISTING_MESSAGE},                 // the listing never closed
        {replaced(":files\n", ""), LISTING_MESSAGE},                  // a find failed part way
        {replaced(":sizes\n", "stray\n:sizes\n"), SIZES_MESSAGE},     // a line between sections
        {replaced(":sizes\n100\n", ":sizes\n"), SIZES_MESSAGE},       // thirteen sizes
        {replaced(":sizes\n100\n", ":sizes\n12k\n"), SIZES_MESSAGE},  // not a size
        {replaced(":sizes\n100\n", ":sizes\n-\n"), SIZES_MESSAGE},    // a listed file gone at its size
        {replaced(":sized\n", ":sized\nstray\n"), LISTING_MESSAGE},   // a line after the last section
        {replaced(":listing\n", ":listing\n" + R + "/x\n:files\n"),
         LISTING_MESSAGE},  // a name forging a marker
    };
    for (const auto& [output, message] : cases) {
        ScriptedBridge adb;
        adb.answer = in_order({output});
        EXPECT_EQ(failure_of([&] { inspect_recording(adb, NAME); }), message) << output;
        // read_state meets the same answers without throwing and leaves the inspection empty;
        // inspect_recording is the one that turns this into a failure.
        EXPECT_FALSE(read_state(NAME, output, false, false).inspection.has_value()) << output;
    }
    // The hashes come first and stand on their own marker; a look cut after them keeps them and no look.
    const std::string hashed = DeviceFolder().output(true, false);
    const auto cut = read_state(NAME, hashed.substr(0, hashed.size() - 5), true, false);
    EXPECT_TRUE(cut.checksums.has_value());
    EXPECT_FALSE(cut.inspection.has_value());
    // The reason is kept beside the hashes, so a caller can use those and still report why there
    // is no look.
    EXPECT_EQ(cut.inspection_error, LISTING_MESSAGE);
    // A sha256sum that failed prints no marker: no hashes, whatever follows.
    EXPECT_EQ(failure_of([&] { read_state(NAME, good, true, false); }), CHECKSUM_MESSAGE);
    // The marker is there, but one hash stands where fourteen are due, so the marker alone does
    // not make the set complete.
    const std::string unhashed = HASH + "  " + R + "/id.txt\n:hashed\n" + good;
    EXPECT_EQ(failure_of([&] { read_state(NAME, unhashed, true, false); }), CHECKSUM_MESSAGE);
}

TEST(E2State, TheDescriptionKeepsTheDevicesOwnLines) {
    DeviceFolder folder;
    // The CSV may hold any line, the final marker's too: it runs to the answer's last line.
    folder.csv =
        "frame_timestamp_us,exposure_start_utc_ns\n:end\n:camera0\n1714555815250999,1714555815250999999\n";
    const auto state = read_state(NAME, folder.output(false, true), false, true);
    // The text must match byte for byte, with the file's own last newline kept and only the
    // newline added by the command's echo removed.
    EXPECT_EQ(state.camera0_csv, folder.csv);
    EXPECT_EQ(json_text::parse_strict(state.description, 1 << 20)["deviceSn"], "E2SN0001");
    // A line like the separator inside the JSON file cuts it short, and what is left is not JSON.
    folder.metainfo = "{\"deviceSn\":\n:camera0\n\"E2SN0001\"}";
    EXPECT_EQ(failure_of([&] {
                  described(read_state(NAME, folder.output(false, true), false, true), NAME, "site");
              }),
              DESCRIPTION_MESSAGE);
}

TEST(E2Sizes, StrictReadingAndEveryFileNonEmpty) {
    const std::string all = stat_command(native());
    std::string fourteen;
    // Fourteen different values, 1000 to 14000, so a size given to the wrong file shows. The first
    // name must get 1000 and the last 14000.
    for (int i = 1; i <= 14; ++i) fourteen += std::to_string(i * 1000) + "\n";
    ScriptedBridge adb;
    adb.answer = in_order({fourteen});
    const auto read = sizes(adb, NAME);
    EXPECT_EQ(read.at("Audio/audio.mp4"), 1000);
    EXPECT_EQ(read.at("metainfo.json"), 14000);
    EXPECT_EQ(adb.commands, std::vector<std::string>{all});

    // Cutting after the first newline drops the first size, and the cases put something else in
    // its place. A zero is a properly written size, so it gets the message for an unfinished
    // recording and not the one for an unreadable answer.
    const std::pair<std::string, std::string> cases[] = {
        {fourteen + "15\n", SIZES_MESSAGE},
        {fourteen.substr(fourteen.find('\n') + 1), SIZES_MESSAGE},
        {"-1\n" + fourteen.substr(fourteen.find('\n') + 1), SIZES_MESSAGE},
        {"12k\n" + fourteen.substr(fourteen.find('\n') + 1), SIZES_MESSAGE},
        {"0\n" + fourteen.substr(fourteen.find('\n') + 1), NOT_FINISHED_MESSAGE},
    };
    for (const auto& [output, message] : cases) {
        ScriptedBridge failing;
        failing.answer = in_order({output});
        EXPECT_EQ(failure_of([&] { sizes(failing, NAME); }), message) << output;
    }
}

TEST(E2Checksums, OneCommandStrictlyAnswered) {
    const std::string a(64, 'a'), b(64, 'b');
    ScriptedBridge adb;
    // The lines come in the opposite order to the request, and the second is separated by a blank
    // and a tab. Hashes are therefore matched by path, not by position.
    adb.answer = in_order({a + "  " + R + "/id.txt\n" + b + " \t" + R + "/Camera0/video.mp4\n"});
    EXPECT_EQ(checksums(adb, NAME, std::vector<std::string>{"Camera0/video.mp4", "id.txt"}),
              (std::map<std::string, std::string>{{"Camera0/video.mp4", b}, {"id.txt", a}}));
    // The command keeps the order in which the files were asked for.
    EXPECT_EQ(adb.commands,
              std::vector<std::string>{"sha256sum " + R + "/Camera0/video.mp4 " + R + "/id.txt"});
    EXPECT_EQ(adb.timeouts, std::vector<std::chrono::seconds>{3600s});

    ScriptedBridge whole;
    std::string lines;
    for (auto file : NATIVE_FILES) lines += a + "  " + R + "/" + std::string(file) + "\n";
    whole.answer = in_order({lines});
    // Leaving out the file list means all native files, and they go into one command.
    EXPECT_EQ(checksums(whole, NAME).size(), 14u);
    std::string expected_command = "sha256sum";
    for (auto file : NATIVE_FILES) expected_command += " " + R + "/" + std::string(file);
    EXPECT_EQ(whole.commands, std::vector<std::string>{expected_command});

    ScriptedBridge none;
    // Nothing asked for gives an empty map without a command. A bare sha256sum would wait for
    // standard input, and this bridge has no answer and would fail.
    EXPECT_TRUE(checksums(none, NAME, std::vector<std::string>{}).empty());
    EXPECT_TRUE(none.commands.empty());
}

TEST(E2Checksums, AnyLineNotAnsweringTheRequestFails) {
    const std::string a(64, 'a');
    const std::vector<std::string> request = {"id.txt", "metainfo.json"};
    const std::string id = a + "  " + R + "/id.txt\n";
    const std::string meta = a + "  " + R + "/metainfo.json\n";
    // The two good lines are the base of these cases, so a failure comes from the one thing that
    // was changed. A surplus or repeated line spoils the answer even when both requested hashes
    // are in it.
    const std::string cases[] = {
        id,                                                         // one file omitted
        id + meta + id,                                             // listed twice
        id + meta + a + "  " + R + "/Audio/audio.mp4\n",            // not asked for
        id + std::string(64, 'A') + "  " + R + "/metainfo.json\n",  // uppercase digest
        id + a.substr(1) + "  " + R + "/metainfo.json\n",           // short digest
        id + a + "  /customer/sd/20240501_093016/metainfo.json\n",  // another folder
        id + a + "  metainfo.json\n",                               // no folder prefix
        id + a + "\n" + meta,                                       // no name
        id + "\n" + meta,                                           // blank line
    };
    for (const auto& output : cases) {
        ScriptedBridge adb;
        adb.answer = in_order({output});
        EXPECT_EQ(failure_of([&] { checksums(adb, NAME, request); }), CHECKSUM_MESSAGE) << output;
    }
    // A repeated name and names outside the native list are refused before anything is sent, since
    // no valid answer could match such a request.
    for (const auto& bad :
         std::vector<std::vector<std::string>>{{"id.txt", "id.txt"}, {"metadata.json"}, {"x"}}) {
        ScriptedBridge adb;
        EXPECT_EQ(failure_of([&] { checksums(adb, NAME, bad); }), CHECKSUM_MESSAGE);
        EXPECT_TRUE(adb.commands.empty());
    }
}

TEST(E2Describe, CompleteRecordingIsDescribedIncompleteIsAbsent) {
    DeviceFolder folder;
    ScriptedBridge adb;
    adb.answer = folder.answer();
    const auto described = describe(adb, NAME, "site_demo");
    ASSERT_TRUE(described.has_value());
    // The time comes from the first CSV row: 1714555815250999 microseconds is 09:30:15.250999 UTC
    // on 2024-05-01. It is cut to 250 milliseconds, not rounded to 251.
    EXPECT_EQ(described->unit_id, "unit_site_demo_20240501T093015250Z_FW39XE2Z");
    EXPECT_FALSE(described->metadata["source"].contains("transport"));
    // The listing, sizes and description come from one answer, so they cannot belong to different
    // moments of asking.
    EXPECT_EQ(adb.commands, std::vector<std::string>{state_command(NAME, false, true)});

    DeviceFolder incomplete;
    incomplete.sizes["Sensors/mag.csv"] = 0;
    ScriptedBridge reader;
    reader.answer = incomplete.answer();
    // An incomplete recording is an ordinary outcome with no value, unlike an unreadable
    // description, which throws.
    EXPECT_FALSE(describe(reader, NAME, "site_demo").has_value());
    EXPECT_EQ(reader.commands.size(), 1u);
}

TEST(E2Describe, UnreadableOrForeignDescriptionFails) {
    // The second text only lacks its closing brace and must not be repaired. The third is valid
    // JSON, but its sessionId is one second later than the folder name, so it describes another
    // recording.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", DESCRIPTION_MESSAGE},
        {"{\"deviceSn\": \"E2SN0001\"", DESCRIPTION_MESSAGE},
        {R"({"deviceSn": "E2SN0001", "sessionId": "20240501_093016"})", USB_MISMATCH_MESSAGE},
    };
    for (const auto& [metainfo, message] : cases) {
        DeviceFolder folder;
        folder.metainfo = metainfo;
        ScriptedBridge adb;
        adb.answer = folder.answer();
        EXPECT_EQ(failure_of([&] { describe(adb, NAME, "site_demo"); }), message) << metainfo;
    }
}

TEST(E2ProblemMessage, NamesEachProblemAndTheCardState) {
    const StorageHealth ok{"ok", "SDカードは正常にマウントされています。", {}};
    const StorageHealth io{
        "io-error",
        "SDカードとの読み書きでエラーが検出されました。原本を保持し、カードをMacで確認してください。",
        {}};
    // Filled by position again: the fourth list is the missing files, followed by empty,
    // unexpected and links.
    RecordingInspection missing_one{NAME, {}, {}, {"Audio/audio.mp4"}, {}, {}, {}};
    RecordingInspection everything{NAME, {}, {}, {"a", "b"}, {"c"}, {"d", "e", "f"}, {"g"}};
    // No list has an entry, so there is nothing to count and the message falls back to a general
    // structure mismatch.
    RecordingInspection nothing{NAME, {}, {}, {}, {}, {}, {}};
    RecordingInspection foreign{NAME, {}, {}, {}, {}, {"Extra/"}, {}};
    const std::string recovered = "残っているファイルをPCの診断フォルダへ回収しました。";
    const std::string listed = "自動削除せず、対象一覧を診断フォルダへ保存しました。";
    // Kinds with a count of zero are left out of the brackets. The ending depends on
    // recoverability: an unexpected file or a link gives the listed text, otherwise the recovered
    // text. The card's own message is added after a blank for the I/O error but not for the
    // healthy card.
    struct Case {
        RecordingInspection inspection;
        StorageHealth health;
        std::string expected;
    } cases[] = {
        {missing_one, ok, "E2上の録画を取込対象から外しました（不足 1ファイル）。" + recovered},
        {everything, ok,
         "E2上の録画を取込対象から外しました（不足 2ファイル、空ファイル 1件、未対応ファイル 3件、リンク "
         "1件）。" +
             listed},
        {nothing, ok, "E2上の録画を取込対象から外しました（録画構造の不一致）。" + recovered},
        {foreign, io,
         "E2上の録画を取込対象から外しました（未対応ファイル 1件）。" + listed + " " + io.message},
    };
    for (const auto& c : cases) EXPECT_EQ(problem_message(c.inspection, c.health), c.expected);
}

TEST(E2Import, NotEnoughFreeSpaceStopsBeforeAnyCopy) {
    DeviceFolder device;
    // Fourteen files of 1024 GiB make 14336 GiB, which the message prints as 14336.00 GB; its GB
    // is thus 2 to the power of 30 bytes.
    for (auto file : NATIVE_FILES)
        device.sizes[std::string(file)] = 1099511627776;  // 1 TiB each: more than this disk
    ScriptedBridge adb;
    adb.answer = device.answer();
    testing::TempDir temp;
    std::filesystem::create_directories(temp / "out");
    std::filesystem::create_directories(temp / "staging");
    DeviceFolder folder;
    // The identity is read through a second bridge with small files, so the commands recorded by
    // adb come from the import alone.
    ScriptedBridge describer;
    describer.answer = folder.answer();
    // Dereferenced directly because an unchanged DeviceFolder is complete, and describe then
    // returns a value.
    const auto identity = *describe(describer, NAME, "site_demo");
    EXPECT_EQ(failure_of([&] { import_recording(adb, identity, temp / "out", temp / "staging", {}); }),
              "PCの空き容量が足りません。管理者に空き容量を増やしてもらってください。必要な空き容量：14336."
              "00 GB + 256 MB");
    EXPECT_TRUE(adb.pulls.empty());
    // The one command before the refusal is the hashed look, which also supplies the sizes the
    // space check needs.
    EXPECT_EQ(adb.commands, std::vector<std::string>{state_command(NAME, true, false)});
    // The refusal comes before any folder is created, so there is nothing to clean up in either
    // place.
    EXPECT_TRUE(std::filesystem::is_empty(temp / "staging"));
    EXPECT_TRUE(std::filesystem::is_empty(temp / "out"));
}

TEST(E2Import, FreeSpaceMustCoverTheRecordingPlusTheMargin) {
    // A recording 128 MiB smaller than the disk's free space: it would fit, but not with the 256 MiB margin.
    testing::TempDir temp;
    std::filesystem::create_directories(temp / "out");
    std::filesystem::create_directories(temp / "staging");
    // Measured just before the import, which measures again. The test stays valid while free space
    // grows by less than 128 MiB in between.
    const std::uint64_t free = platform::free_space(temp / "out");
    // Besides leaving room for the test, this keeps the subtraction below from wrapping around, as
    // the value is unsigned.
    if (free < (std::uint64_t{1} << 30)) GTEST_SKIP() << "less than 1 GiB free";
    const std::uint64_t total = free - 128 * 1024 * 1024;
    DeviceFolder device;
    // The first file takes total - 13 bytes and the other 13 one byte each, so the sum is exactly
    // total. None may be 0, or the recording would count as incomplete before space is considered.
    for (auto file : NATIVE_FILES)
        device.sizes[std::string(file)] = file == NATIVE_FILES.front() ? total - 13 : 1;
    ScriptedBridge adb;
    adb.answer = device.answer();
    DeviceFolder folder;
    ScriptedBridge describer;
    describer.answer = folder.answer();
    const auto identity = *describe(describer, NAME, "site_demo");
    // The message names the recording's size and the margin separately, so total is printed
    // without the 256 MB added.
    EXPECT_EQ(failure_of([&] { import_recording(adb, identity, temp / "out", temp / "staging", {}); }),
              "PCの空き容量が足りません。管理者に空き容量を増やしてもらってください。必要な空き容量：" +
                  gigabytes_text(total) + " GB + 256 MB");
    EXPECT_TRUE(adb.pulls.empty());
    EXPECT_TRUE(std::filesystem::is_empty(temp / "staging"));
}

}  // namespace
}  // namespace merovane::e2
