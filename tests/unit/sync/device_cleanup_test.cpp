// The Darida retirement's device commands and readings against a scripted bridge: exact command texts, the
// pinned-transport check, strict listings and snapshots, marker words, pending names and the Drive manifest.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>

#include "core/recording.h"
#include "core/text.h"
#include "support/failure.h"
#include "support/scripted_bridge.h"
#include "sync/device_cleanup.h"
#include "sync/device_discard.h"

namespace merovane {
namespace {

using namespace device_cleanup;

// Everything else is built from this path, which carries no trailing slash: REMOTE joins with its
// own "/", and the root check further down refuses the same path with a slash added.
const std::string ROOT = "/sdcard/Android/data/io.merovane.darida/files/recordings";
const std::string NAME = "rec-20260910T185832.079Z";
const std::string REMOTE = ROOT + "/" + NAME;
// Carries NAME's timestamp without the dot before the milliseconds (185832.079Z becomes
// 185832079Z), followed by eight letters. Tests that need a well-formed but foreign unit keep the
// timestamp and change only those letters to ZZZZZZZZ.
const std::string UNIT = "unit_local_20260910T185832079Z_ABCDEFGH";

using testing::ScriptedBridge;

using testing::failure_of;

// Every level from /sdcard/Android down to the recordings folder is tested twice, because -d
// follows symbolic links: a link to a directory passes -d and is stopped only by ! -L. /sdcard
// itself is left out of the chain.
const std::string GUARD_ROOT =
    "[ -d /sdcard/Android ] && [ ! -L /sdcard/Android ] && [ -d /sdcard/Android/data ] && [ ! -L "
    "/sdcard/Android/data ] && [ -d /sdcard/Android/data/io.merovane.darida ] && [ ! -L "
    "/sdcard/Android/data/io.merovane.darida ] && [ -d /sdcard/Android/data/io.merovane.darida/files ] && [ "
    "! -L "
    "/sdcard/Android/data/io.merovane.darida/files ] && [ -d "
    "/sdcard/Android/data/io.merovane.darida/files/recordings ] && [ ! -L "
    "/sdcard/Android/data/io.merovane.darida/files/recordings ]";
// The root's chain plus the same pair of tests for the recording's own folder. The commands on a
// recording start with it and continue with &&, so a failed test keeps the action after it from
// running.
const std::string GUARD =
    GUARD_ROOT +
    " && [ -d /sdcard/Android/data/io.merovane.darida/files/recordings/"
    "rec-20260910T185832.079Z ] && [ ! -L "
    "/sdcard/Android/data/io.merovane.darida/files/recordings/rec-20260910T185832.079Z ]";
// One line in the stat format '%s|%d|%i|%y|%z': size 1234, device 64768, inode 5521, then
// modification and status-change times. The times contain spaces, so the delete command has to
// compare the line inside quotes.
const std::string SIGNATURE =
    "1234|64768|5521|2026-09-10 18:58:40.123456789 +0000|2026-09-10 18:58:40.123456789 +0000";

// Whole command strings are compared rather than fragments, so a dropped guard, a changed order or
// a lost quote in any of these builders shows up here.
TEST(DeviceCommands, TextsCharacterForCharacter) {
    EXPECT_EQ(directory_guard(ROOT, REMOTE), GUARD);
    // Passing the root as its own target adds no second pair of tests; the result equals the guard
    // without a target.
    EXPECT_EQ(directory_guard(ROOT, ROOT), GUARD_ROOT);
    EXPECT_EQ(directory_guard(ROOT), GUARD_ROOT);
    // Absence needs both tests: -e is false for a dangling link too, so without ! -L such a link
    // would be reported as an absent root. With it, the link goes to the else branch, where the
    // guard fails and no marker is printed.
    EXPECT_EQ(root_listing_command(ROOT), "if [ ! -e " + ROOT + " ] && [ ! -L " + ROOT +
                                              " ]; then echo absent; else " + GUARD_ROOT + " && ls -1A -- " +
                                              ROOT + " && echo listed; fi");
    // The marker comes after ls through &&, so a listing without it was cut off or failed. The -A
    // option shows dot entries but not "." and "..", so hidden files are seen as well.
    EXPECT_EQ(names_command(ROOT, REMOTE), GUARD + " && ls -1A -- " + REMOTE + " && echo listed");
    // The loop prints one stat line per file in the order the names were given, which is how lines
    // are matched to names later. The first file that is missing, a link or unreadable ends the
    // whole command with exit 1 instead of leaving a gap.
    EXPECT_EQ(
        snapshot_command(ROOT, REMOTE, {"imu.jsonl", "rgb.mp4"}),
        GUARD + " && for f in imu.jsonl rgb.mp4; do p=" + REMOTE +
            "/\"$f\"; [ -f \"$p\" ] && [ ! -L \"$p\" ] && stat -c '%s|%d|%i|%y|%z' -- \"$p\" || exit 1; "
            "done");
    // The file's stat line is taken again and compared inside the same shell command as the rm. A
    // file whose size, inode or times differ from the snapshot therefore stops the chain before rm
    // and prints no marker.
    EXPECT_EQ(delete_command(ROOT, REMOTE, "rgb.mp4", SIGNATURE),
              GUARD + " && [ -f " + REMOTE + "/rgb.mp4 ] && [ ! -L " + REMOTE +
                  "/rgb.mp4 ] && [ \"$(stat -c " + "'%s|%d|%i|%y|%z' -- " + REMOTE + "/rgb.mp4)\" = '" +
                  SIGNATURE + "' ] && rm -- " + REMOTE + "/rgb.mp4 && echo removed");
    // A pending retirement's folder name carries all that is needed to resume it: the original
    // name, the unit id and a digest of 64 characters.
    const std::string target = ROOT + "/.merovane-cleanup-" + NAME + "-" + UNIT + "-" + std::string(64, 'a');
    // The target must not exist beforehand, since mv onto an existing directory would put the
    // recording inside it. Afterwards the source must be gone and the target must be a real
    // directory before "renamed" is printed.
    EXPECT_EQ(rename_command(ROOT, REMOTE, target, true),
              GUARD + " && [ ! -e " + target + " ] && [ ! -L " + target + " ] && mv -- " + REMOTE + " " +
                  target + " && [ ! -e " + REMOTE + " ] && [ ! -L " + REMOTE + " ] && [ -d " + target +
                  " ] && [ ! -L " + target + " ] && echo renamed");
    // With false the text differs in one place only: the ! -L test on the source after the move is
    // left out. The tests before the move and those on the target stay.
    EXPECT_EQ(rename_command(ROOT, REMOTE, target, false),
              GUARD + " && [ ! -e " + target + " ] && [ ! -L " + target + " ] && mv -- " + REMOTE + " " +
                  target + " && [ ! -e " + REMOTE + " ] && [ -d " + target + " ] && [ ! -L " + target +
                  " ] && echo renamed");
    EXPECT_EQ(sync_command(ROOT, REMOTE), GUARD + " && sync && echo synced");
    // rmdir removes only an empty directory, so a file that appeared after the deletions makes
    // this step fail rather than vanish with the folder.
    EXPECT_EQ(rmdir_command(ROOT, REMOTE), GUARD + " && rmdir -- " + REMOTE + " && echo finished");
    EXPECT_EQ(guard_command(ROOT, REMOTE), GUARD + " && echo found");
    // A name that needs quoting is quoted wherever it appears.
    const std::string odd = ROOT + "/a b";
    // The root part of the guard is cut off by its length, which leaves just the part where the
    // path with a space appears: both folder tests and the rmdir itself.
    EXPECT_EQ(
        rmdir_command(ROOT, odd).substr(GUARD_ROOT.size()),
        " && [ -d '" + odd + "' ] && [ ! -L '" + odd + "' ] && rmdir -- '" + odd + "' && echo finished");
}

// The three entry points must refuse before sending anything, since a command sent without a fixed
// transport could reach a different device.
TEST(DeviceCommands, OnlyAPinnedBridgeReceivesCommands) {
    // Together these bound the accepted form: exactly two arguments, -t and a positive decimal
    // number. Zero, a leading zero, a sign, trailing letters, a further option and selection by -s
    // are each refused.
    const std::vector<std::vector<std::string>> refused = {{},          {"-d"},       {"-t"},
                                                           {"-t", "0"}, {"-t", "03"}, {"-t", "3", "-d"},
                                                           {"-s", "3"}, {"-t", "3x"}, {"-t", "-3"}};
    for (const auto& selection : refused) {
        ScriptedBridge bridge;
        bridge.selection = selection;
        // An answer is scripted although none should be used, so a command that slipped through
        // would not fail merely for want of one; the empty sent list below is the real check.
        bridge.outputs = {"listed"};
        EXPECT_EQ(failure_of([&] { cleanup_recording(bridge, ROOT, NAME, UNIT, {}); }), UNPINNED);
        EXPECT_EQ(failure_of([&] { discover_pending(bridge, ROOT); }), UNPINNED);
        EXPECT_EQ(failure_of([&] { snapshot(bridge, ROOT, REMOTE); }), UNPINNED);
        EXPECT_TRUE(bridge.sent.empty()) << selection.size();
    }
    // The scripted bridge is pinned unless a test changes its selection. Two answers are enough
    // here: the folder is listed before and after, and an empty listing leaves no file to stat in
    // between.
    ScriptedBridge pinned;
    pinned.outputs = {"listed", "listed"};
    EXPECT_TRUE(snapshot(pinned, ROOT, REMOTE).empty());

    // The event is set before the call, and the scripted answers are already used up. Cancellation
    // must therefore be noticed ahead of the missing answer, and it arrives as ImportCancelled,
    // not as an ordinary failure.
    CancelEvent cancel;
    cancel.set();
    pinned.cancel = &cancel;
    try {
        snapshot(pinned, ROOT, REMOTE);
        ADD_FAILURE() << "not cancelled";
    } catch (const ImportCancelled& cancelled) {
        EXPECT_STREQ(cancelled.what(), CANCELLED);
    }
}

TEST(DeviceCommands, RootAndNamesAreCheckedBeforeAnyCommand) {
    // The root has to match exactly, not merely lead to the same place: another package, a
    // trailing slash, the parent folder, the /storage/emulated/0 spelling and an empty string are
    // all refused.
    for (const std::string& root : std::vector<std::string>{
             "/sdcard/Android/data/io.merovane.other/files/recordings", ROOT + "/",
             "/sdcard/Android/data/io.merovane.darida/files",
             "/storage/emulated/0/Android/data/io.merovane.darida/files/recordings", ""}) {
        ScriptedBridge bridge;
        EXPECT_EQ(failure_of([&] { discover_pending(bridge, root); }), INVALID) << root;
        EXPECT_EQ(failure_of([&] { cleanup_recording(bridge, root, NAME, UNIT, {}); }), INVALID) << root;
        EXPECT_TRUE(bridge.sent.empty());
    }
    // The debug package's root is accepted. The call has no result to compare; a throw would fail
    // the test.
    validate_root("/sdcard/Android/data/io.merovane.darida.debug/files/recordings");
    const std::string digest(64, 'a');
    // Each pair breaks one rule: a timestamp without its Z, a path step before the name, a
    // malformed unit, a pending name whose unit differs from the argument, a digest of 63
    // characters, and a discard name given to the retirement.
    const std::pair<std::string, std::string> refused[] = {
        {"rec-20260910T185832.079", UNIT},
        {"../" + NAME, UNIT},
        {NAME, "unit_bad"},
        {".merovane-cleanup-" + NAME + "-" + UNIT + "-" + digest, "unit_local_20260910T185832079Z_ZZZZZZZZ"},
        {".merovane-cleanup-" + NAME + "-" + UNIT + "-" + std::string(63, 'a'), UNIT},
        {".merovane-discard-" + NAME + "-" + UNIT, UNIT},
    };
    for (const auto& [name, unit] : refused) {
        ScriptedBridge bridge;
        EXPECT_EQ(failure_of([&] { cleanup_recording(bridge, ROOT, name, unit, {}); }), INVALID) << name;
        EXPECT_TRUE(bridge.sent.empty());
    }
}

TEST(PendingNames, WholeNamesOnly) {
    const std::string digest(64, 'f');
    // A well-formed name splits back into its three parts, although the parts contain or are
    // joined by hyphens: the fixed shapes of the recording name, unit and digest decide where each
    // ends.
    const auto parsed = parse_pending_retirement(".merovane-cleanup-" + NAME + "-" + UNIT + "-" + digest);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->original_name, NAME);
    EXPECT_EQ(parsed->unit_id, UNIT);
    EXPECT_EQ(parsed->manifest_digest, digest);
    // A trailing newline is refused, so a name has to match to its very last character. The next
    // two refusals cover capital hex digits and text in front of the prefix.
    EXPECT_FALSE(parse_pending_retirement(".merovane-cleanup-" + NAME + "-" + UNIT + "-" + digest + "\n"));
    EXPECT_FALSE(
        parse_pending_retirement(".merovane-cleanup-" + NAME + "-" + UNIT + "-" + std::string(64, 'F')));
    EXPECT_FALSE(parse_pending_retirement("x.merovane-cleanup-" + NAME + "-" + UNIT + "-" + digest));

    const auto discard = parse_pending_discard(".merovane-discard-" + NAME + "-" + UNIT);
    ASSERT_TRUE(discard);
    EXPECT_EQ(discard->original_name, NAME);
    EXPECT_EQ(discard->unit_id, UNIT);
    EXPECT_FALSE(parse_pending_discard(".merovane-discard-rec-bad"));
    // The user discard's prefix is also the beginning of the problem discard's prefix. The user
    // parser must refuse these names itself, or one folder would count as both kinds.
    EXPECT_FALSE(parse_pending_discard(".merovane-discard-problem-" + NAME));
    // Two forms of the problem name are read: one that ends after the recording's name and leaves
    // record_digest empty, and one followed by a digest. Callers must handle the missing digest.
    const auto legacy = parse_pending_problem_discard(".merovane-discard-problem-" + NAME);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->original_name, NAME);
    EXPECT_FALSE(legacy->record_digest);
    const auto recorded = parse_pending_problem_discard(".merovane-discard-problem-" + NAME + "-" + digest);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->original_name, NAME);
    EXPECT_EQ(recorded->record_digest, digest);
    // What follows the recording's name must be exactly 64 lowercase hex digits. A unit id in that
    // place, capitals, or a 65th digit make the whole name unreadable rather than falling back to
    // the form without a digest.
    EXPECT_FALSE(parse_pending_problem_discard(".merovane-discard-problem-" + NAME + "-" + UNIT));
    EXPECT_FALSE(
        parse_pending_problem_discard(".merovane-discard-problem-" + NAME + "-" + std::string(64, 'F')));
    EXPECT_FALSE(parse_pending_problem_discard(".merovane-discard-problem-" + NAME + "-" + digest + "0"));
}

TEST(DeviceReadings, ListingsAndSnapshotsAreStrict) {
    const std::string line = SIGNATURE;
    // The outputs are consumed in the order snapshot asks: the listing, one stat line per listed
    // file, then the listing again. An empty failure text means the snapshot must succeed.
    struct Case {
        std::deque<std::string> outputs;
        std::string failure;
    } cases[] = {
        {{"rgb.mp4\nrgb.mp4\nlisted"}, INVALID},          // listed twice
        {{"rgb.mp4"}, COMMUNICATION_MESSAGE},             // cut before the marker
        {{""}, COMMUNICATION_MESSAGE},                    // guard failed, status lost
        {{"notes.txt\nrgb.mp4\nlisted"}, INVALID},        // outside the allowed set
        {{"imu.jsonl\nrgb.mp4\nlisted", line}, INVALID},  // one line for two files
        {{"rgb.mp4\nlisted", "12|1|2|3"}, INVALID},       // four fields
        {{"rgb.mp4\nlisted", "12a|1|2|3|4"}, INVALID},    // size not digits
        {{"rgb.mp4\nlisted", "0|1|2|3|4"}, INVALID},      // an empty payload file
        {{"rgb.mp4\nlisted", line, "listed"}, CHANGED},   // the listing changed meanwhile
        {{"camera_index.bin\nlisted", "0|1|2|3|4", "camera_index.bin\nlisted"}, ""},  // empty auxiliary: fine
        {{"rgb.mp4\nlisted", line, "rgb.mp4\nlisted"}, ""},
    };
    // A fresh bridge for each case keeps an answer left unused by an early failure from being read
    // by the next one.
    for (auto& c : cases) {
        ScriptedBridge bridge;
        bridge.outputs = c.outputs;
        EXPECT_EQ(failure_of([&] { snapshot(bridge, ROOT, REMOTE); }), c.failure) << c.outputs.front();
    }
    ScriptedBridge bridge;
    bridge.outputs = {"rgb.mp4\nlisted", line, "rgb.mp4\nlisted"};
    const auto taken = snapshot(bridge, ROOT, REMOTE);
    // The size is parsed from the first field, while the complete stat line is kept as text. That
    // same text is what the delete command later compares with the file.
    EXPECT_EQ(taken, (Snapshot{{"rgb.mp4", FileSignature{1234, line}}}));
    // Unfinished recordings may hold empty payload files.
    bridge.outputs = {"imu.jsonl\nrgb.mp4.partial\nlisted", "0|1|2|3|4\n5|1|3|3|4",
                      "imu.jsonl\nrgb.mp4.partial\nlisted"};
    // Passing problem_files() widens the accepted names to include rgb.mp4.partial and lifts the
    // rule against empty payload files, so imu.jsonl with size 0 counts. Stat lines still pair
    // with names by position: 0 bytes for imu.jsonl, 5 for the partial video.
    EXPECT_EQ(snapshot(bridge, ROOT, REMOTE, problem_files()).size(), 2u);
}

TEST(DeviceReadings, DestructiveCommandsAreJudgedByTheirMarker) {
    // The answer must be the marker exactly once and in lower case. No output, a doubled marker,
    // an error text and capitals all raise the same failure, because none of them proves that the
    // file was removed.
    for (const std::string output : {"", "removed\nremoved", "rm: can't remove", "REMOVED"}) {
        ScriptedBridge bridge;
        bridge.outputs = {output};
        EXPECT_EQ(failure_of([&] {
                      delete_signed_file(bridge, ROOT, REMOTE, "rgb.mp4", {1234, SIGNATURE});
                  }),
                  COMMUNICATION_MESSAGE)
            << output;
    }
    ScriptedBridge bridge;
    bridge.outputs = {"removed\r\n"};  // a PTY's line end
    // Success is simply the absence of a throw. Only the line end is forgiven; the marker itself
    // still has to match.
    delete_signed_file(bridge, ROOT, REMOTE, "rgb.mp4", {1234, SIGNATURE});
}

TEST(DeviceReadings, DiscoveryFailsWholeOnAnUnreadablePendingName) {
    const std::string digest(64, 'a');
    const std::string good = ".merovane-cleanup-" + NAME + "-" + UNIT + "-" + digest;
    ScriptedBridge bridge;
    // An absent root is a valid answer and means nothing is pending; it is not treated as a failed
    // listing.
    bridge.outputs = {"absent"};
    EXPECT_TRUE(discover_pending(bridge, ROOT).empty());
    // The last line decides how the answer is read. Here it is "listed", so the "absent" above it
    // is a file name and the root exists.
    bridge.outputs = {"absent\nlisted"};  // a root holding an entry of that name is no absent root
    const auto listing = root_listing(bridge, ROOT);
    EXPECT_FALSE(listing.absent);
    EXPECT_EQ(listing.names, std::set<std::string>{"absent"});
    // The last line is neither marker, so the listing is incomplete and must not be taken for an
    // absent root because of its first line.
    bridge.outputs = {"absent\n" + NAME};  // cut short
    EXPECT_EQ(failure_of([&] { root_listing(bridge, ROOT); }), COMMUNICATION_MESSAGE);

    // Names are handled in sorted order, so "rec-" comes before "x" whatever order the device
    // printed. The good folder is confirmed with "found" first, and the unreadable name after it
    // must still discard that result and fail the whole discovery.
    bridge.outputs = {".merovane-cleanup-x\n" + good + "\nlisted", "found"};  // good first, then x
    EXPECT_EQ(failure_of([&] { discover_pending(bridge, ROOT); }), INVALID);
    bridge.outputs = {".merovane-cleanup-" + NAME + "-unit_Bad-" + digest + "\nlisted"};
    EXPECT_EQ(failure_of([&] { discover_pending(bridge, ROOT); }), INVALID);
    // The name is well formed, but the check of the folder behind it printed nothing. The entry is
    // not skipped quietly; discovery fails.
    bridge.outputs = {good + "\nlisted", ""};  // the folder's own guard fails
    EXPECT_EQ(failure_of([&] { discover_pending(bridge, ROOT); }), COMMUNICATION_MESSAGE);

    bridge.sent.clear();
    // An ordinary recording and a pending discard stand beside the pending retirement. Only the
    // retirement is returned, and a single "found" is enough because the other two are never asked
    // about.
    bridge.outputs = {NAME + "\n.merovane-discard-" + NAME + "-" + UNIT + "\n" + good + "\nlisted", "found"};
    EXPECT_EQ(discover_pending(bridge, ROOT), (std::vector<PendingClip>{{good, NAME, UNIT, digest}}));
    // The last command sent is the guard on the pending folder itself, so its existence as a real
    // directory is confirmed, not just inferred from the listing.
    EXPECT_EQ(bridge.sent.back(), guard_command(ROOT, ROOT + "/" + good));
}

// ---- the Drive manifest
// --------------------------------------------------------------------------------------

DriveRecording drive_record() {
    // Builds a record that passes every manifest check, so that a test can change one thing and
    // know what caused the refusal. The name equals the unit id, as the manifest reader requires.
    DriveRecording record;
    record.unit_id = UNIT;
    record.folder_id = "F";
    record.name = UNIT;
    record.files = Json::object();
    const char* ids[] = {"I1", "I2", "I3", "I4"};
    const char letters[] = {'a', 'b', 'c', 'd'};
    FileDigests digests;
    // File i gets size 10 * (i + 1) together with its own id and hash letter: the second entry
    // becomes I2, 20 bytes, 64 times b. Distinct values make a mix-up between files visible.
    for (std::size_t i = 0; i < FILES.size(); ++i) {
        const std::string name(FILES[i]);
        const std::int64_t size = static_cast<std::int64_t>(10 * (i + 1));
        record.files[name] = Json{{"id", ids[i]}, {"size", size}, {"sha256", std::string(64, letters[i])}};
        digests[name] = FileDigest{size, std::string(64, letters[i])};
    }
    // Computed from the unit, sizes and hashes, but not from the Drive ids. A test that changes
    // only an id leaves this digest matching, so the id rules have to catch it on their own.
    record.files_sha256 = unit_files_sha256(UNIT, digests);
    return record;
}

TEST(DriveManifestReading, DigestOfTheCanonicalAsciiText) {
    // The expected digest is a literal, so it also pins the exact text being hashed: sorted keys,
    // no spaces, and only the files and folder id. Any change in that layout would change the
    // digest.
    const auto manifest = read_manifest([](const std::string&) { return drive_record(); }, UNIT);
    // SHA-256 of {"files":{"frames.jsonl":{"id":"I2","sha256":"bb…","size":20},…},"folder_id":"F"}.
    EXPECT_EQ(manifest.digest, "1d6a5f0773114773a8807d31bbe9224c3ecc7f3843a88446a53bfe931d4b3de0");
    EXPECT_EQ(manifest.files.at("imu.jsonl"), (ManifestFile{"I3", 30, std::string(64, 'c')}));
    EXPECT_EQ(manifest.folder_id, "F");
}

TEST(DriveManifestReading, AnythingShortOfExactIsDriveChanged) {
    // Each change spoils one aspect of an otherwise valid record. The numeric cases test the JSON
    // type as well as the value: 10.0 is refused although it is whole, and 18446744073709551615
    // exceeds the int64 maximum of 9223372036854775807, so a plain conversion could not hold it.
    const std::vector<std::pair<std::string, std::function<void(DriveRecording&)>>> cases = {
        {"files digest of another list", [](DriveRecording& r) { r.files_sha256 = std::string(64, 'e'); }},
        {"two files share an id", [](DriveRecording& r) { r.files["imu.jsonl"]["id"] = "I1"; }},
        {"a file shares the folder id", [](DriveRecording& r) { r.files["imu.jsonl"]["id"] = "F"; }},
        {"folder id with a slash", [](DriveRecording& r) { r.folder_id = "F/x"; }},
        {"folder id too long", [](DriveRecording& r) { r.folder_id = std::string(257, 'F'); }},
        {"another unit", [](DriveRecording& r) { r.unit_id = "unit_local_20260910T185832079Z_ZZZZZZZZ"; }},
        {"another name", [](DriveRecording& r) { r.name = "x"; }},
        {"a fifth file", [](DriveRecording& r) { r.files["notes.txt"] = r.files["rgb.mp4"]; }},
        {"a file missing", [](DriveRecording& r) { r.files.erase("imu.jsonl"); }},
        {"size a boolean", [](DriveRecording& r) { r.files["rgb.mp4"]["size"] = true; }},
        {"size a float", [](DriveRecording& r) { r.files["rgb.mp4"]["size"] = 10.0; }},
        {"size zero", [](DriveRecording& r) { r.files["rgb.mp4"]["size"] = 0; }},
        {"size beyond int64",
         [](DriveRecording& r) { r.files["rgb.mp4"]["size"] = 18446744073709551615ull; }},
        {"hash in capitals", [](DriveRecording& r) { r.files["rgb.mp4"]["sha256"] = std::string(64, 'A'); }},
        {"id not text", [](DriveRecording& r) { r.files["rgb.mp4"]["id"] = 7; }},
        {"entry not an object", [](DriveRecording& r) { r.files["rgb.mp4"] = "x"; }},
        {"files not an object", [](DriveRecording& r) { r.files = Json::array(); }},
    };
    for (const auto& [label, change] : cases) {
        // The record is rebuilt for every case, so one change never carries over into the next.
        auto record = drive_record();
        change(record);
        EXPECT_EQ(failure_of([&] { read_manifest([&](const std::string&) { return record; }, UNIT); }),
                  DRIVE_CHANGED)
            << label;
    }
    // A reader that finds no record gives the same failure as a record that does not match.
    EXPECT_EQ(failure_of([&] { read_manifest([](const std::string&) { return std::nullopt; }, UNIT); }),
              DRIVE_CHANGED);
    // The reader's own failure (the service unreachable) passes on as it is.
    EXPECT_EQ(failure_of([&] {
                  read_manifest(
                      [](const std::string&) -> std::optional<DriveRecording> {
                          throw ImportFailure(
                              "Google Driveの録画情報を読み込めませんでした。もう一度接続してください。");
                      },
                      UNIT);
              }),
              "Google Driveの録画情報を読み込めませんでした。もう一度接続してください。");
}

TEST(Retirement, ADriveRecordThatDoesNotAddUpNeverMovesTheFolder) {
    ScriptedBridge bridge;
    auto record = drive_record();
    // Two files now share I1 while sizes, hashes and files_sha256 still agree, so it is the
    // duplicate id that gets the record refused.
    record.files["frames.jsonl"]["id"] = "I1";
    std::vector<CleanupProgress> reports;
    EXPECT_EQ(failure_of([&] {
                  cleanup_recording(
                      bridge, ROOT, NAME, UNIT, [&](const std::string&) { return record; }, {},
                      [&](const CleanupProgress& p) { reports.push_back(p); });
              }),
              DRIVE_CHANGED);
    // The Drive record is judged before the device is touched: not even a listing was sent, and
    // the recording keeps its original name.
    EXPECT_TRUE(bridge.sent.empty());
    // Progress tells the same story as the exception: "verifying" without a message, then "error"
    // with the text that was also thrown.
    EXPECT_EQ(reports, (std::vector<CleanupProgress>{{NAME, UNIT, "verifying", ""},
                                                     {NAME, UNIT, "error", DRIVE_CHANGED}}));
}

TEST(Retirement, AnyCancellationIsReportedWithTheRetirementsOwnWords) {
    ScriptedBridge bridge;
    CancelEvent cancel;
    bridge.cancel = &cancel;
    std::vector<CleanupProgress> reports;
    try {
        cleanup_recording(
            bridge, ROOT, NAME, UNIT,
            [&](const std::string&) -> std::optional<DriveRecording> {
                // The exception carries its default text, not the retirement's. The checks below
                // require it to be replaced by CANCELLED both in what the caller catches and in
                // the last progress report.
                cancel.set();
                throw ImportCancelled();  // the service call saw the event first
            },
            {}, [&](const CleanupProgress& p) { reports.push_back(p); });
        ADD_FAILURE() << "not cancelled";
    } catch (const ImportCancelled& cancelled) {
        EXPECT_STREQ(cancelled.what(), CANCELLED);
    }
    // ASSERT rather than EXPECT, because calling back() on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back(), (CleanupProgress{NAME, UNIT, "cancelled", CANCELLED}));
}

// ---- discards
// ------------------------------------------------------------------------------------------------

TEST(Discards, ArgumentsOutsideTheProtocolAreRefusedBeforeAnyCommand) {
    const std::string pending = ".merovane-discard-" + NAME + "-" + UNIT;
    FileDigests four;
    for (auto file : FILES) four[std::string(file)] = FileDigest{1, std::string(64, 'a')};
    // Three and five files are made from the valid four, so only the number of files and their
    // names are at fault in those cases.
    FileDigests three = four;
    three.erase("imu.jsonl");
    FileDigests five = four;
    five["notes.txt"] = FileDigest{1, std::string(64, 'a')};
    // The rule behind the pairs: a recording still under its own name must come with exactly the
    // four expected files, while a pending name must come with none and must belong to the given
    // unit. Each function also refuses names of another kind.
    const std::vector<std::pair<std::string, std::function<void(AdbBridge&)>>> cases = {
        {"pending name with expected files",
         [&](AdbBridge& b) { discard_recording(b, ROOT, pending, UNIT, four); }},
        {"pending name of another unit",
         [&](AdbBridge& b) {
             discard_recording(b, ROOT, pending, "unit_local_20260910T185832079Z_ZZZZZZZZ", std::nullopt);
         }},
        {"recording without expected files",
         [&](AdbBridge& b) { discard_recording(b, ROOT, NAME, UNIT, std::nullopt); }},
        {"three expected files", [&](AdbBridge& b) { discard_recording(b, ROOT, NAME, UNIT, three); }},
        {"five expected files", [&](AdbBridge& b) { discard_recording(b, ROOT, NAME, UNIT, five); }},
        {"malformed unit id", [&](AdbBridge& b) { discard_recording(b, ROOT, NAME, "unit_x", four); }},
        {"problem name to the user discard",
         [&](AdbBridge& b) {
             discard_recording(b, ROOT, ".merovane-discard-problem-" + NAME, UNIT, std::nullopt);
         }},
        {"retirement name to the problem discard",
         [&](AdbBridge& b) {
             discard_problem_recording(b, ROOT,
                                       ".merovane-cleanup-" + NAME + "-" + UNIT + "-" + std::string(64, 'a'),
                                       std::nullopt);
         }},
        {"a path as the name", [&](AdbBridge& b) { discard_problem_recording(b, ROOT, "../" + NAME, four); }},
        {"a pending problem name with a record",
         [&](AdbBridge& b) {
             discard_problem_recording(b, ROOT, ".merovane-discard-problem-" + NAME, four);
         }},
    };
    for (const auto& [label, action] : cases) {
        ScriptedBridge bridge;
        EXPECT_EQ(failure_of([&] { action(bridge); }), INVALID) << label;
        EXPECT_TRUE(bridge.sent.empty()) << label;
    }
}

// The session listed the recording as unfinished, then the glasses finished saving it: the user's discard of
// "an unfinished capture" must not delete a complete, never-imported recording. Whatever is still unfinished
// goes on to the move.
TEST(Discards, AProblemDiscardRefusesARecordingThatIsCompleteByNow) {
    struct Case {
        const char* why;
        std::map<std::string, int> files;  // name → size
        bool refused;
    };
    const std::map<std::string, int> four = {
        {"frames.jsonl", 10}, {"imu.jsonl", 11}, {"metadata.json", 12}, {"rgb.mp4", 13}};
    // The map is taken by value, so each case works on its own copy and the four base files stay
    // unchanged. The helper below does the same for removal.
    auto with = [&](std::map<std::string, int> files, const std::string& name, int size) {
        files[name] = size;
        return files;
    };
    auto without = [&](std::map<std::string, int> files, const std::string& name) {
        files.erase(name);
        return files;
    };
    // A recording counts as complete when all four payload files are present and non-empty, with
    // no failure.json and no .partial file beside them. camera_index.bin does not count against
    // it, even at size 0.
    const Case cases[] = {
        {"all four payload files", four, true},
        {"with capture diagnostics", with(four, "camera_index.bin", 0), true},
        {"a failure record", with(four, "failure.json", 5), false},
        {"an empty payload file", with(four, "imu.jsonl", 0), false},
        {"video still partial", with(without(four, "rgb.mp4"), "rgb.mp4.partial", 9), false},
        {"a partial beside the video", with(four, "frames.jsonl.partial", 9), false},
        {"no video", without(four, "rgb.mp4"), false},
    };
    for (const auto& c : cases) {
        std::string names;
        std::string lines;
        int inode = 1;
        // The map iterates in name order, so the listing and the stat lines come out in the same
        // order, as their pairing by position needs. For frames.jsonl in the first case the line
        // is "10|64768|1|t|t"; the times only have to be present.
        for (const auto& [name, size] : c.files) {
            names += name + "\n";
            lines += std::to_string(size) + "|64768|" + std::to_string(inode++) + "|t|t\n";
        }
        ScriptedBridge bridge;
        bridge.outputs = {names + "listed", lines, names + "listed"};  // then the move finds no answer
        // An empty record is still a record and lets the call reach the device; std::nullopt would
        // be refused before the first command.
        const std::string failure =
            failure_of([&] { discard_problem_recording(bridge, ROOT, NAME, FileDigests{}); });
        // The last command shows how far the call came: the move is recognised by its mv text. A
        // refused case stops after three commands, the listing, the stat and the second listing.
        const bool moved = bridge.sent.back().find(" mv -- ") != std::string::npos;
        if (c.refused) {
            EXPECT_EQ(failure, PROBLEM_NOW_COMPLETE) << c.why;
            EXPECT_EQ(bridge.sent.size(), 3u) << c.why;
        } else {
            EXPECT_EQ(failure, COMMUNICATION_MESSAGE) << c.why;
        }
        EXPECT_EQ(moved, !c.refused) << c.why;
    }
}

// What a problem row records of its folder is read strictly: every listed name hashed once under its whole
// path, in the loop's fixed order, and nothing else; anything short of that is no record at all.
TEST(Discards, AProblemRecordIsExactlyTheListedFilesWithTheirBytes) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    // The sha256sum line format: the hash, two spaces, then the path. The path is the full one
    // under REMOTE, which the reader insists on.
    auto hash = [&](const std::string& value, const std::string& file) {
        return value + "  " + REMOTE + "/" + file;
    };
    // The names come first and end with ":listed"; then each file gives a size line and a hash
    // line, and ":recorded" closes the output. A size of 0 is accepted here, as for failure.json.
    const std::string good = "frames.jsonl\nfailure.json\n:listed\n7\n" + hash(a, "frames.jsonl") + "\n0\n" +
                             hash(b, "failure.json") + "\n:recorded\n";
    const FileDigests record = read_problem_record(REMOTE, good);
    EXPECT_EQ(record, (FileDigests{{"frames.jsonl", {7, a}}, {"failure.json", {0, b}}}));

    // Two kinds of refusal are kept apart. Output without the closing ":recorded" counts as a lost
    // connection; output that is complete but contradicts its own listing counts as wrong device
    // data.
    const struct {
        const char* why;
        std::string output;
        const char* message;
    } refused[] = {
        {"cut short", "frames.jsonl\n:listed\n7\n" + hash(a, "frames.jsonl") + "\n", COMMUNICATION_MESSAGE},
        {"a foreign name", "notes.txt\n:listed\n:recorded\n", DEVICE_DATA_CHECK_MESSAGE},
        {"a listed file not hashed",
         "frames.jsonl\nimu.jsonl\n:listed\n7\n" + hash(a, "frames.jsonl") + "\n:recorded\n",
         DEVICE_DATA_CHECK_MESSAGE},
        {"a hashed file not listed", ":listed\n7\n" + hash(a, "frames.jsonl") + "\n:recorded\n",
         DEVICE_DATA_CHECK_MESSAGE},
        {"a bare name", "frames.jsonl\n:listed\n7\n" + a + "  frames.jsonl\n:recorded\n",
         DEVICE_DATA_CHECK_MESSAGE},
        {"another file's hash", "frames.jsonl\n:listed\n7\n" + hash(a, "imu.jsonl") + "\n:recorded\n",
         DEVICE_DATA_CHECK_MESSAGE},
        {"a size that is no number",
         "frames.jsonl\n:listed\n-7\n" + hash(a, "frames.jsonl") + "\n:recorded\n",
         DEVICE_DATA_CHECK_MESSAGE},
    };
    for (const auto& c : refused)
        EXPECT_EQ(failure_of([&] { read_problem_record(REMOTE, c.output); }), c.message) << c.why;

    // The record's digest names the pending folder: any change of a size, a hash or a name changes it.
    FileDigests other_size = record;
    // Each copy differs from the record in one respect: the size goes from 7 to 8, one hash is
    // replaced, or one file is dropped.
    other_size["frames.jsonl"].size = 8;
    FileDigests other_hash = record;
    other_hash["failure.json"].sha256 = a;
    FileDigests fewer = record;
    fewer.erase("failure.json");
    const std::set<std::string> digests = {problem_record_digest(record), problem_record_digest(other_size),
                                           problem_record_digest(other_hash), problem_record_digest(fewer)};
    // A set drops equal values, so four entries prove that all four digests differ from one
    // another.
    EXPECT_EQ(digests.size(), 4u);

    // A row listed without a record offers nothing the person decided on: refused before any command.
    ScriptedBridge bridge;
    EXPECT_EQ(failure_of([&] { discard_problem_recording(bridge, ROOT, NAME, std::nullopt); }),
              PROBLEM_CHANGED);
    EXPECT_TRUE(bridge.sent.empty());
}

TEST(Discards, DiscoveryTellsTheTwoKindsApartAndRefusesMalformedNames) {
    const std::string user = ".merovane-discard-" + NAME + "-" + UNIT;
    const std::string problem = ".merovane-discard-problem-" + NAME;
    ScriptedBridge bridge;
    // Both kinds are listed but only one "found" is scripted: each discovery checks just the
    // folders of its own kind and passes over the other.
    bridge.outputs = {NAME + "\n" + problem + "\n" + user + "\nlisted", "found"};
    EXPECT_EQ(discover_pending_discards(bridge, ROOT), (std::vector<PendingDiscard>{{user, NAME, UNIT}}));
    bridge.outputs = {NAME + "\n" + problem + "\n" + user + "\nlisted", "found"};
    // The problem name has no digest, so the expected entry leaves that field at its default.
    EXPECT_EQ(discover_pending_problem_discards(bridge, ROOT),
              (std::vector<PendingProblemDiscard>{{problem, NAME}}));
    // The name starts with the user discard's prefix but does not parse. It is refused instead of
    // ignored, so a damaged pending folder cannot go unnoticed; the problem discovery below
    // behaves alike.
    bridge.outputs = {".merovane-discard-rec-bad\nlisted"};
    EXPECT_EQ(failure_of([&] { discover_pending_discards(bridge, ROOT); }), INVALID);
    bridge.outputs = {".merovane-discard-problem-rec-bad\nlisted"};
    EXPECT_EQ(failure_of([&] { discover_pending_problem_discards(bridge, ROOT); }), INVALID);
    bridge.outputs = {"absent"};
    EXPECT_TRUE(discover_pending_problem_discards(bridge, ROOT).empty());
}

}  // namespace
}  // namespace merovane
