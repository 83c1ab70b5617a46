// The E2 deletion protocol over a scripted card: exact command texts, the manifest's bytes and digest, every
// refusal of a manifest, the protocol's order, and each state the resumption recognises. The real shell runs
// these commands in the end-to-end tests; here each answer is chosen to show one decision of the program.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>
#include <set>

#include "core/adb.h"
#include "core/checksum.h"
#include "core/text.h"
#include "e2/deletion.h"
#include "e2/deletion_commands.h"
#include "e2/deletion_manifest.h"
#include "e2/deletion_requests.h"
#include "e2/e2_recording.h"
#include "e2/usb_device.h"
#include "e2/usb_state.h"
#include "support/failure.h"

namespace merovane::e2 {
namespace {

using namespace std::chrono_literals;

// Answers exact command texts from a table, each answer used once in order; any other command fails the
// test and the bridge (as an unreachable device would). Records the commands and time limits.
class CardScript : public AdbBridge {
  public:
    // Keyed by the full command text. The queue lets one command be answered differently, or a set
    // number of times, as when a manifest is read twice in one run.
    std::map<std::string, std::deque<std::string>> answers;
    std::set<std::string> failing;  // commands the device cannot run (the bridge fails)
    std::vector<std::string> commands;
    // Entry i is the time limit of commands[i]; run fills both lists together.
    std::vector<std::chrono::seconds> timeouts;
    // Not owned. A test that wants a cancellation points this at its own event and must do so
    // before it sets cancel_after, since run uses the pointer without checking it.
    CancelEvent* cancel = nullptr;
    // Sets the cancel event right after the command with this index (0-based) has been answered.
    std::optional<std::size_t> cancel_after;

    void on(const std::string& command, const std::string& output) { answers[command].push_back(output); }

    // Takes the argument after the first as the command text and looks it up in the table. Both
    // kinds of failure throw the same communication error, but a command missing from the table
    // also marks the test as failed, while one listed in `failing` is an expected fault.
    std::string run(const std::vector<std::string>& arguments, std::chrono::seconds timeout) override {
        const std::string& command = arguments.at(1);
        // Recorded before any failure is decided, so the tests' command counts include a command
        // that was refused.
        commands.push_back(command);
        timeouts.push_back(timeout);
        if (failing.contains(command)) throw ImportFailure(COMMUNICATION_MESSAGE);
        auto found = answers.find(command);
        if (found == answers.end() || found->second.empty()) {
            ADD_FAILURE() << "unexpected command: " << command;
            throw ImportFailure(COMMUNICATION_MESSAGE);
        }
        std::string output = found->second.front();
        // The answer is used up here; asking the same thing once more than scripted fails the
        // test.
        found->second.pop_front();
        // The command with index i is the last one when the list holds i + 1 entries. With
        // cancel_after = 2 the event is set once the third command has been answered, and that
        // answer is still returned.
        if (cancel_after && *cancel_after + 1 == commands.size()) cancel->set();
        // Answers come back without surrounding white space, so a script may end its listing with
        // a line feed or leave it out.
        return std::string(text::trim(output));
    }
    const CancelEvent* cancel_event() const override { return cancel; }
    // Ignored on purpose in this double: the event is the one a test stored in `cancel`, and code
    // under test cannot replace it.
    void set_cancel_event(const CancelEvent*) override {}
};

using testing::failure_of;

// The recording's name, its folder on the card and its unit belong together, and the helpers below
// build their paths and records from these three.
const std::string NAME = "20240501_093015";
const std::string R = "/customer/sd/20240501_093015";
const std::string UNIT = "unit_site_demo_20240501T093015250Z_FW39XE2Z";

// A full recording's maps with distinct sizes and hashes.
std::pair<SizeMap, HashMap> full_maps() {
    SizeMap sizes;
    HashMap hashes;
    // Counting from 1 gives sizes 1001, 1002 and so on. They are all different, so a size taken
    // from the wrong file shows, and none is zero, which a "delete" manifest refuses.
    int index = 1;
    for (auto file : NATIVE_FILES) {
        sizes[std::string(file)] = 1000 + index;
        // The hash of the file's name stands for the hash of its content; no real file is needed,
        // because the scripted card never computes one.
        hashes[std::string(file)] = sha256_hex(std::string(file));
        ++index;
    }
    return {sizes, hashes};
}

// What a deletion leaves on the card: `pending` and `manifest` are full paths, and `payload` is
// the manifest's text.
struct Deletion {
    std::string kind, digest, pending, manifest, payload;
};

// Builds the expected names from literal text and not with pending_path and manifest_path, so a
// changed prefix or order of parts in the program shows up as an unexpected command.
Deletion deletion_of(const std::string& kind, const SizeMap& sizes, const HashMap& hashes) {
    Deletion d;
    d.kind = kind;
    // The digest covers the sizes and hashes alone. A delete, a discard and a reject of the same
    // files therefore share it and differ in the kind written in their names.
    d.digest = detail::manifest_digest(sizes, hashes);
    d.pending = "/customer/sd/.e2-" + kind + "-" + NAME + "-" + d.digest;
    d.manifest = "/customer/sd/.e2-manifest-" + kind + "-" + NAME + "-" + d.digest;
    // A "delete" and a "discard" name their unit; a "reject" has none.
    d.payload = detail::manifest_payload(kind, NAME, sizes, hashes,
                                         kind == "reject" ? std::nullopt : std::optional<std::string>(UNIT));
    return d;
}

// The unit's Drive record holding the fifteen files, the native ones with these sizes and SHA-256 values.
DriveRecording drive_record(const SizeMap& sizes, const HashMap& hashes) {
    Json files = Json::object();
    for (const auto& [file, size] : sizes) files[file] = {{"size", size}, {"sha256", hashes.at(file)}};
    // The one file that Drive has and the card does not. A comparison with the manifest must not
    // take it for a difference.
    files["metadata.json"] = {{"size", 900}, {"sha256", std::string(64, 'e')}};
    return DriveRecording{UNIT, "folder", UNIT, files, ""};
}

// A Drive that holds exactly these maps under UNIT, and nothing else.
DriveRecordReader drive_holding(const SizeMap& sizes, const HashMap& hashes) {
    // The maps are captured by copy, so the reader stays valid after the caller's maps are gone.
    return [=](const std::string& unit) -> std::optional<DriveRecording> {
        if (unit != UNIT) return std::nullopt;
        return drive_record(sizes, hashes);
    };
}

TEST(E2DeletionManifest, DigestAndPayloadAreExactBytes) {
    const std::string id_hash = sha256_hex("E2SN0001\n");
    const SizeMap sizes{{"id.txt", 12}};
    const HashMap hashes{{"id.txt", id_hash}};
    // One line per file: name, tab, size, tab, hash, line feed. Here that is "id.txt", 12 and the
    // hash in a single line.
    EXPECT_EQ(detail::manifest_digest(sizes, hashes), sha256_hex("id.txt\t12\t" + id_hash + "\n"));
    // No files means no lines, so the digest is that of the empty string. This is a usable value:
    // a reject may have an empty set of files.
    EXPECT_EQ(detail::manifest_digest({}, {}), sha256_hex(""));
    // The keys are sorted and there are no spaces, so equal content gives equal bytes. With no
    // unit passed, the unit_id key is left out and not written as null.
    EXPECT_EQ(detail::manifest_payload("reject", NAME, sizes, hashes),
              R"({"kind":"reject","recording_name":"20240501_093015","schema":"merovane.e2.delete.v1",)"
              R"("sha256":{"id.txt":")" +
                  id_hash + R"("},"sizes":{"id.txt":12}})");

    // The lines follow the walking order of the recording whatever order the maps hold them in.
    const auto [full_sizes, full_hashes] = full_maps();
    // The expected lines are put together here from the walking order, apart from the code under
    // test.
    std::string lines;
    for (auto file : NATIVE_FILES) {
        const std::string name(file);
        lines += name + "\t" + std::to_string(full_sizes.at(name)) + "\t" + full_hashes.at(name) + "\n";
    }
    EXPECT_EQ(detail::manifest_digest(full_sizes, full_hashes), sha256_hex(lines));
}

TEST(E2DeletionManifest, NamesMatchOnlyWhole) {
    // The digest part of a name has to be 64 lowercase hexadecimal digits.
    const std::string digest(64, 'a');
    const auto pending = parse_pending_name(".e2-discard-20240501_093015-" + digest);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kind, "discard");
    EXPECT_EQ(pending->recording_name, NAME);
    EXPECT_EQ(pending->digest, digest);
    // The ".tmp" form is the name a manifest has while it is being written. It parses to the same
    // parts, with a flag that keeps it apart from a finished manifest.
    const auto temporary = parse_manifest_name(".e2-manifest-reject-20240501_093015-" + digest + ".tmp");
    ASSERT_TRUE(temporary);
    EXPECT_TRUE(temporary->temporary);
    EXPECT_EQ(temporary->kind, "reject");
    EXPECT_FALSE(parse_manifest_name(".e2-manifest-delete-20240501_093015-" + digest)->temporary);
    // Each name breaks the pattern in one place, and the last is an ordinary recording. Accepting
    // one would let the deletion code act on a folder it did not rename.
    for (const std::string& name : std::vector<std::string>{
             ".e2-remove-20240501_093015-" + digest,                // not a kind
             ".e2-delete-20240501_093015-" + digest + "0",          // 65 digits
             ".e2-delete-20240501_093015-" + std::string(64, 'A'),  // uppercase
             ".e2-delete-2024050_093015-" + digest,
             ".e2-delete-20240501_093015-" + digest + ".tmp",  // only manifests have a .tmp form
             "20240501_093015",
         }) {
        EXPECT_FALSE(parse_pending_name(name)) << name;
    }
    // A doubled ".tmp", a word that is no kind, a pending folder's name and a trailing space: a
    // match on part of the name would let some of these through.
    for (const std::string& name : std::vector<std::string>{
             ".e2-manifest-delete-20240501_093015-" + digest + ".tmp.tmp",
             ".e2-manifest-manifest-20240501_093015-" + digest,
             ".e2-delete-20240501_093015-" + digest,
             ".e2-manifest-delete-20240501_093015-" + digest + " ",
         }) {
        EXPECT_FALSE(parse_manifest_name(name)) << name;
    }
    EXPECT_EQ(kind_of_prefix(DELETE_PREFIX), "delete");
    EXPECT_EQ(kind_of_prefix(REJECT_PREFIX), "reject");
    EXPECT_EQ(kind_of_prefix(DISCARD_PREFIX), "discard");
}

TEST(E2DeletionManifest, EveryRuleRefusesTheWholeManifest) {
    const auto [sizes, hashes] = full_maps();
    const auto good = deletion_of("delete", sizes, hashes);
    const Json valid = Json::parse(good.payload);
    // The unedited manifest has to be accepted first; otherwise the refusals below would prove
    // nothing about the edits.
    ASSERT_TRUE(detail::parse_manifest(good.payload, "delete", NAME, good.digest));

    const std::string mag_hash = sha256_hex("");
    // A reject may name a part of the native files and may hold an empty one, while a "delete"
    // needs the full set with sizes above zero.
    const SizeMap reject_sizes{{"Sensors/mag.csv", 0}};
    const HashMap reject_hashes{{"Sensors/mag.csv", mag_hash}};
    const auto reject = deletion_of("reject", reject_sizes, reject_hashes);
    const auto parsed = detail::parse_manifest(reject.payload, "reject", NAME, reject.digest);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sizes, reject_sizes);
    EXPECT_EQ(parsed->hashes, reject_hashes);
    EXPECT_FALSE(parsed->unit_id);
    EXPECT_EQ(detail::parse_manifest(good.payload, "delete", NAME, good.digest)->unit_id, UNIT);
    // A reject with no files at all is still a valid manifest, so an empty recording folder can be
    // cleared by the same protocol.
    const auto empty_reject = deletion_of("reject", {}, {});
    EXPECT_TRUE(detail::parse_manifest(empty_reject.payload, "reject", NAME, empty_reject.digest));

    struct Case {
        const char* why;
        std::function<void(Json&)> edit;
        bool own_digest = true;  // named with the digest of its own maps, so that only its rule refuses it
    };
    // Each edit breaks one rule. "delete lacks a file" drops the entry from both maps, so they
    // still agree and the incomplete set is the reason; "hash for another set" drops it from one,
    // so the maps disagree. The float and text sizes are positive, so their type is what refuses
    // them.
    const Case cases[] = {
        {"schema", [](Json& m) { m["schema"] = "merovane.e2.delete.v2"; }},
        {"kind", [](Json& m) { m["kind"] = "discard"; }},
        {"name", [](Json& m) { m["recording_name"] = "20240501_093016"; }},
        {"no sizes", [](Json& m) { m.erase("sizes"); }},
        {"no sha256", [](Json& m) { m.erase("sha256"); }},
        {"delete lacks a file",
         [](Json& m) {
             m["sizes"].erase("id.txt");
             m["sha256"].erase("id.txt");
         }},
        {"foreign file",
         [](Json& m) {
             m["sizes"]["notes.txt"] = 1;
             m["sha256"]["notes.txt"] = std::string(64, 'a');
         }},
        {"zero size for delete", [](Json& m) { m["sizes"]["id.txt"] = 0; }},
        {"negative size", [](Json& m) { m["sizes"]["id.txt"] = -1; }},
        {"boolean size", [](Json& m) { m["sizes"]["id.txt"] = true; }},
        {"float size", [](Json& m) { m["sizes"]["id.txt"] = 1013.0; }},
        {"text size", [](Json& m) { m["sizes"]["id.txt"] = "1013"; }},
        {"uppercase hash", [](Json& m) { m["sha256"]["id.txt"] = std::string(64, 'A'); }},
        {"hash for another set", [](Json& m) { m["sha256"].erase("id.txt"); }},
        {"sizes not an object", [](Json& m) { m["sizes"] = Json::array(); }},
        {"digest of other maps", [](Json& m) { m["sha256"]["id.txt"] = std::string(64, 'b'); }, false},
        {"unit id not a unit id", [](Json& m) { m["unit_id"] = "unit_x"; }},
        {"unit id not text", [](Json& m) { m["unit_id"] = 7; }},
        {"not an object", [](Json& m) { m = Json::array({m}); }},
    };
    // The digest of an edited manifest's own maps, where they still make one.
    const auto own_digest = [&](const Json& manifest) {
        try {
            SizeMap edited_sizes;
            HashMap edited_hashes;
            for (const auto& [file, size] : manifest.at("sizes").items())
                edited_sizes[file] = size.get<std::int64_t>();
            for (const auto& [file, hash] : manifest.at("sha256").items())
                edited_hashes[file] = hash.get<std::string>();
            return detail::manifest_digest(edited_sizes, edited_hashes);
        } catch (const std::exception&) {
            // An edit that removes a map or puts in a value of the wrong type makes at() or get()
            // throw. No digest can be made then, and the unedited one is used, since such a
            // manifest must be refused under any digest.
            return good.digest;
        }
    };
    for (const auto& c : cases) {
        Json manifest = valid;
        c.edit(manifest);
        // With the digest recomputed, a mismatch between name and content cannot be what refuses
        // the manifest. The one case that keeps the old digest tests exactly that mismatch.
        const std::string digest = c.own_digest ? own_digest(manifest) : good.digest;
        EXPECT_FALSE(detail::parse_manifest(json_text::canonical_ascii(manifest), "delete", NAME, digest))
            << c.why;
    }
    // Valid text under a name with another digest, then the empty text that reading an absent
    // manifest gives, then text with one byte too many.
    EXPECT_FALSE(detail::parse_manifest(good.payload, "delete", NAME, std::string(64, '0')));
    EXPECT_FALSE(detail::parse_manifest("", "delete", NAME, good.digest));
    EXPECT_FALSE(detail::parse_manifest(good.payload + "x", "delete", NAME, good.digest));
}

TEST(E2DeletionCommands, ExactTexts) {
    const std::string digest(64, 'c');
    const std::string p = "/customer/sd/.e2-delete-20240501_093015-" + digest;
    const std::string m = "/customer/sd/.e2-manifest-delete-20240501_093015-" + digest;
    // The order carries the protocol. The manifest is written under ".tmp", synced, renamed and
    // synced again before the recording moves, so a recording under its pending name has a
    // complete manifest beside it. The tests in front refuse links and any name already taken. The
    // apostrophe in the payload shows that the JSON is quoted for the shell.
    EXPECT_EQ(commands::rename_recording(R, p, m, R"({"kind":"delete","x":"it's"})"),
              "if [ -d " + R + " ] && [ ! -L " + R + " ] && [ ! -e " + p + " ] && [ ! -L " + p +
                  " ] && [ ! -e " + m + " ] && [ ! -L " + m + " ] && [ ! -e " + m + ".tmp ] && [ ! -L " + m +
                  ".tmp ]; then printf %s '{\"kind\":\"delete\",\"x\":\"it'\"'\"'s\"}' > " + m +
                  ".tmp && sync && mv " + m + ".tmp " + m + " && sync && mv " + R + " " + p +
                  " && sync && printf renamed; fi");
    const std::string f = p + "/Camera0/video.mp4";
    // 2147483648 is one more than a signed 32-bit number can hold, so a narrowed size would show
    // here. The size is compared before the hash: && stops at a wrong size, and the file is not
    // read through for nothing.
    EXPECT_EQ(commands::remove_if_verified(f, 2147483648LL, digest),
              "if [ -f " + f + " ] && [ ! -L " + f + " ] && [ \"$(stat -c %s " + f +
                  ")\" = 2147483648 ] && [ \"$(sha256sum " + f + " | cut -d ' ' -f 1)\" = " + digest +
                  " ]; then rm " + f + " && sync && printf removed; fi");
    // A subfolder that is already gone is skipped, so the command can be repeated after an
    // interruption. rmdir refuses a folder that still holds something, and the manifest is removed
    // only after the pending folder itself went, so a leftover file keeps the record needed to
    // resume.
    EXPECT_EQ(commands::finish(p, m), "[ ! -d " + p + "/Audio ] || rmdir " + p + "/Audio && [ ! -d " + p +
                                          "/Camera0 ] || rmdir " + p + "/Camera0 && [ ! -d " + p +
                                          "/Camera1 ] || rmdir " + p + "/Camera1 && [ ! -d " + p +
                                          "/Sensors ] || rmdir " + p + "/Sensors && rmdir " + p + " && rm " +
                                          m + " && sync && printf finished");
    EXPECT_EQ(commands::remove_marker(m),
              "if [ -f " + m + " ] && [ ! -L " + m + " ]; then rm " + m + " && sync && printf removed; fi");
    // An absent manifest or a link in its place prints nothing, and the parser refuses empty text.
    EXPECT_EQ(commands::read_manifest(m),
              "if [ -f " + m + " ] && [ ! -L " + m + " ]; then cat " + m + "; fi");
    // The -A option lists names that begin with a dot, which the manifests and pending folders do.
    EXPECT_EQ(commands::list_card(), "if [ -d /customer/sd ]; then ls -1A /customer/sd; fi");
    // ":state" is printed whatever was found. Neither folder gives ":state" and both give
    // "sourcepending:state", while an answer without that ending was cut short and says nothing
    // about the card.
    EXPECT_EQ(commands::folder_state(R, p), "if [ -d " + R + " ] && [ ! -L " + R +
                                                " ]; then printf source; fi; if [ -d " + p + " ] && [ ! -L " +
                                                p + " ]; then printf pending; fi; printf :state");
    // Unlike the first rename this writes no manifest, since one is already on the card. The
    // target is tested again, because mv onto an existing folder would move the recording inside
    // it.
    EXPECT_EQ(commands::resume_rename(R, p), "if [ -d " + R + " ] && [ ! -L " + R + " ] && [ ! -e " + p +
                                                 " ] && [ ! -L " + p + " ]; then mv " + R + " " + p +
                                                 " && sync && printf renamed; fi");
    // The second argument is the find filter. The same command lists links, all entries or plain
    // files, and the resumption compares the three answers.
    EXPECT_EQ(commands::list_pending(p, "-type l"),
              "if [ -d " + p + " ] && [ ! -L " + p + " ]; then find " + p + " -type l -print; fi");
}

// Old adbd builds refuse a service request longer than 4096 bytes, and the command travels inside one
// ("shell,v2,raw:" and the command line). The longest command of a deletion is the rename carrying a "delete"
// manifest of the fourteen files at the largest sizes a size can have and the longest unit id a site can
// give; every command must fit with room to spare.
TEST(E2DeletionCommands, TheLongestCommandFitsAnOldAdbdsRequestWithRoomToSpare) {
    constexpr std::size_t REQUEST_CAP = 4096;
    // Service prefix and command together may therefore take 3584 bytes at most.
    constexpr std::size_t MARGIN = 512;
    const std::string service = "shell,v2,raw:";
    SizeMap sizes;
    HashMap hashes;
    for (auto file : NATIVE_FILES) {
        // The largest 64-bit size has 19 digits, the longest that a size can be in the manifest or
        // in a removal command.
        sizes[std::string(file)] = std::numeric_limits<std::int64_t>::max();
        hashes[std::string(file)] = std::string(64, 'f');
    }
    const std::string longest_unit = "unit_" + std::string(64, 's') + "_20240501T093015250Z_FW39XE2Z";
    const std::string digest = detail::manifest_digest(sizes, hashes);
    const std::string p = pending_path("delete", NAME, digest);
    const std::string m = manifest_path("delete", NAME, digest);
    const std::string payload = detail::manifest_payload("delete", NAME, sizes, hashes, longest_unit);
    // The rename must stay first in this list, because the assertion below takes all.front() to be
    // the longest command.
    std::vector<std::string> all = {commands::rename_recording(R, p, m, payload),
                                    commands::resume_rename(R, p),
                                    commands::finish(p, m),
                                    commands::folder_state(R, p),
                                    commands::read_manifest(m),
                                    commands::remove_marker(m + ".tmp"),
                                    commands::list_pending(p, "-mindepth 1"),
                                    commands::list_card()};
    for (const auto& [file, size] : sizes) {
        all.push_back(commands::remove_if_verified(p + "/" + file, size, hashes.at(file)));
    }
    std::size_t longest = 0;
    for (const auto& command : all) longest = std::max(longest, service.size() + command.size());
    // Should another command become the longest, this fails even if it still fits, and shows that
    // the worst case described above no longer holds.
    EXPECT_EQ(longest, service.size() + all.front().size()) << "the rename is the longest";
    EXPECT_LE(longest + MARGIN, REQUEST_CAP) << longest;
}

// The commands of one complete deletion, in order, each answered with its marker.
std::vector<std::string> script_deletion(CardScript& adb, const Deletion& d, const SizeMap& sizes,
                                         const HashMap& hashes) {
    std::vector<std::string> expected;
    expected.push_back(commands::rename_recording(R, d.pending, d.manifest, d.payload));
    // The answer is queued under the text just added, so the expected list and the script cannot
    // drift apart.
    adb.on(expected.back(), "renamed");
    for (auto file : NATIVE_FILES) {
        const std::string name(file);
        // Files missing from the maps get no removal command, as for a reject that kept a part of
        // its files. The others follow the walking order.
        if (!sizes.contains(name)) continue;
        expected.push_back(
            commands::remove_if_verified(d.pending + "/" + name, sizes.at(name), hashes.at(name)));
        adb.on(expected.back(), "removed");
    }
    expected.push_back(commands::finish(d.pending, d.manifest));
    adb.on(expected.back(), "finished");
    // In the returned list index 0 is the rename, the removals follow from 1, and the finish is
    // last. With all fourteen files the finish has index 15, and the tests below rely on these
    // positions.
    return expected;
}

TEST(E2DeleteVerified, RenamesRemovesEachVerifiedFileThenFinishes) {
    const auto [sizes, hashes] = full_maps();
    for (const auto& [prefix, kind] : std::vector<std::pair<std::string_view, std::string>>{
             {DELETE_PREFIX, "delete"}, {DISCARD_PREFIX, "discard"}, {REJECT_PREFIX, "reject"}}) {
        CardScript adb;
        const auto d = deletion_of(kind, sizes, hashes);
        const auto expected = script_deletion(adb, d, sizes, hashes);
        // The reject passes no unit. The other two name theirs and get a Drive that holds the same
        // sizes and hashes.
        EXPECT_EQ(detail::delete_verified_recording(
                      adb, NAME, sizes, hashes, prefix,
                      kind == "reject" ? std::nullopt : std::optional<std::string>(UNIT),
                      drive_holding(sizes, hashes)),
                  "deleted");
        EXPECT_EQ(adb.commands, expected);
        // The rename and the finish have 120 seconds. A removal has 3600, since the device hashes
        // the whole file before it removes it.
        EXPECT_EQ(adb.timeouts.front(), 120s);
        EXPECT_EQ(adb.timeouts.at(1), 3600s);
        EXPECT_EQ(adb.timeouts.back(), 120s);
    }
    // A reject of a recording that kept only two files removes only those two.
    const SizeMap some{{"Sensors/mag.csv", 0}, {"id.txt", 12}};
    const HashMap some_hashes{{"Sensors/mag.csv", sha256_hex("")}, {"id.txt", sha256_hex("E2SN0001\n")}};
    CardScript adb;
    const auto expected = script_deletion(adb, deletion_of("reject", some, some_hashes), some, some_hashes);
    // No unit and no Drive reader are passed, and the reject still completes.
    EXPECT_EQ(detail::delete_verified_recording(adb, NAME, some, some_hashes, REJECT_PREFIX), "deleted");
    EXPECT_EQ(adb.commands, expected);
    // One rename, two removals and one finish.
    EXPECT_EQ(adb.commands.size(), 4u);
}

TEST(E2DeleteVerified, StopsAtTheFirstCommandWithoutItsMarker) {
    const auto [sizes, hashes] = full_maps();
    const auto d = deletion_of("delete", sizes, hashes);
    struct Case {
        std::size_t failing;  // index of the command answered without its marker
        std::string output;
        std::string message;
    };
    // The marker must be the whole answer: "renamed" twice is refused like an empty answer. Index
    // 3 is a removal because index 0 is the rename, and index 15 is the finish after fourteen
    // removals.
    const Case cases[] = {
        {0, "", RENAME_MESSAGE},
        {0, "renamed\nrenamed", RENAME_MESSAGE},
        {3, "", REMOVAL_STOPPED_MESSAGE},  // the third removal: two files are gone, twelve remain
        {3, "rm: can't remove", REMOVAL_STOPPED_MESSAGE},
        {15, "", FINISH_MESSAGE},
    };
    for (const auto& c : cases) {
        CardScript adb;
        auto expected = script_deletion(adb, d, sizes, hashes);
        // Replaces the queued marker, so this command gets the bad answer and the others keep
        // theirs.
        adb.answers[expected[c.failing]] = {c.output};
        EXPECT_EQ(failure_of([&] {
                      detail::delete_verified_recording(adb, NAME, sizes, hashes, DELETE_PREFIX, UNIT,
                                                        drive_holding(sizes, hashes));
                  }),
                  c.message);
        // The refused command was itself sent, so it belongs to the expected list: failing = 3
        // leaves four commands.
        expected.resize(c.failing + 1);
        EXPECT_EQ(adb.commands, expected) << "nothing runs after a refused step";
    }
    // The name has one digit too few in its time. It is refused before anything is sent, so no
    // path is ever built from it on the card.
    CardScript bad_name;
    EXPECT_EQ(failure_of([&] {
                  detail::delete_verified_recording(bad_name, "20240501_09301", sizes, hashes, DELETE_PREFIX,
                                                    UNIT, drive_holding(sizes, hashes));
              }),
              "E2の録画フォルダ名を確認できません。端末を再確認してください。");
    EXPECT_TRUE(bad_name.commands.empty());
}

TEST(E2DeleteVerified, CancellationBetweenRemovalsLeavesAPendingState) {
    const auto [sizes, hashes] = full_maps();
    const auto d = deletion_of("delete", sizes, hashes);
    CancelEvent cancel;
    CardScript adb;
    adb.cancel = &cancel;
    // Index 0 is the rename and index 1 the first removal, which makes index 2 the second.
    adb.cancel_after = 2;  // after the second removal
    // Every answer is scripted, the later ones too, so it is the cancellation that ends the run
    // and not a missing answer.
    const auto expected = script_deletion(adb, d, sizes, hashes);
    EXPECT_THROW(detail::delete_verified_recording(adb, NAME, sizes, hashes, DELETE_PREFIX, UNIT,
                                                   drive_holding(sizes, hashes)),
                 ImportCancelled);
    // The rename and two removals ran. The finish did not, so the pending folder and its manifest
    // stay, and a later connection can go on from them.
    EXPECT_EQ(adb.commands, std::vector<std::string>(expected.begin(), expected.begin() + 3));
}

// What must follow the files (a discard's PC review copy) runs after the last removal and before the command
// that removes the deletion's last trace, so a lost answer to that command cannot skip it; a deletion that
// stops before every file is gone never runs it.
TEST(E2DeleteVerified, WhatFollowsTheFilesRunsBeforeTheLastTraceGoes) {
    const auto [sizes, hashes] = full_maps();
    const auto d = deletion_of("discard", sizes, hashes);
    struct Case {
        std::optional<std::size_t> failing;  // the command answered without its marker
        bool heard;
    };
    // The rename plus fourteen removals come first, which gives index 15; finish - 1 is the last
    // removal.
    const std::size_t finish = 1 + sizes.size();
    // Nothing fails, the finish fails, the last removal fails. The callback must run in the first
    // two, because by then all files are gone, and not in the third.
    for (const auto& c : {Case{std::nullopt, true}, Case{finish, true}, Case{finish - 1, false}}) {
        CardScript adb;
        auto expected = script_deletion(adb, d, sizes, hashes);
        if (c.failing) adb.answers[expected[*c.failing]] = {""};
        // Holds the number of commands sent when the callback ran, or nothing if it never did.
        std::optional<std::size_t> run_before;
        const auto discard = [&] {
            // A discard is given no Drive reader here and still goes through: the Drive check does
            // not apply to this kind.
            detail::delete_verified_recording(adb, NAME, sizes, hashes, DISCARD_PREFIX, UNIT, {},
                                              [&] { run_before = adb.commands.size(); });
        };
        if (c.failing) {
            EXPECT_FALSE(failure_of(discard).empty());
        } else {
            discard();
        }
        EXPECT_EQ(run_before.has_value(), c.heard);
        if (c.heard) {
            // The count equals the finish's index when the commands before it, and no others, have
            // been sent.
            EXPECT_EQ(*run_before, finish) << "after every removal, before the finish";
        }
    }
}

// The card listing, a valid manifest read for `d`, and the three listings of its pending folder.
void script_manifest(CardScript& adb, const Deletion& d) {
    // Queues one reading. A run that comes to the pending folder after looking at the manifest
    // reads it twice, and its test must call this twice.
    adb.on(commands::read_manifest(d.manifest), d.payload);
}

void script_listings(CardScript& adb, const Deletion& d, const std::vector<std::string>& links,
                     const std::vector<std::string>& entries, const std::vector<std::string>& files) {
    // find prints full paths, so the relative ones are placed under the pending folder, one to a
    // line. An empty list gives an empty answer.
    const auto lines = [&](const std::vector<std::string>& relative) {
        std::string out;
        for (const auto& path : relative) out += d.pending + "/" + path + "\n";
        return out;
    };
    adb.on(commands::list_pending(d.pending, "-type l"), lines(links));
    adb.on(commands::list_pending(d.pending, "-mindepth 1"), lines(entries));
    adb.on(commands::list_pending(d.pending, "-type f"), lines(files));
}

// The card listing shows bare names, while the helpers hold full paths.
std::string base(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

TEST(E2FinishPending, EachManifestStateLeadsToItsAction) {
    const auto [sizes, hashes] = full_maps();
    const auto d = deletion_of("delete", sizes, hashes);
    const std::string state = commands::folder_state(R, d.pending);
    const auto holds = drive_holding(sizes, hashes);

    {  // manifest durable, folder not moved: moved now, then emptied like any pending folder
        CardScript adb;
        // The listing also holds the recording itself and the unrelated "e2", and both must be
        // left alone.
        adb.on(commands::list_card(), "20240501_093015\n" + base(d.manifest) + "\ne2\n");
        script_manifest(adb, d);
        adb.on(state, "source:state");
        adb.on(commands::resume_rename(R, d.pending), "renamed");
        // The second reading belongs to the emptying of the folder, which checks the manifest anew
        // instead of reusing what the first step read.
        script_manifest(adb, d);
        // Just one file and one folder are left. Files that the manifest names and the folder
        // lacks are taken as already removed.
        script_listings(adb, d, {}, {"Audio", "id.txt"}, {"id.txt"});
        adb.on(commands::remove_if_verified(d.pending + "/id.txt", sizes.at("id.txt"), hashes.at("id.txt")),
               "removed");
        adb.on(commands::finish(d.pending, d.manifest), "finished");
        EXPECT_EQ(finish_pending_deletions(adb, holds), 1);
        // Listing, manifest, state, resumed rename, manifest again, three listings, one removal
        // and the finish.
        EXPECT_EQ(adb.commands.size(), 10u);
    }
    {  // pending: twelve files left after two removals
        CardScript adb;
        adb.on(commands::list_card(), base(d.manifest) + "\n" + base(d.pending));
        script_manifest(adb, d);
        adb.on(state, "pending:state");
        script_manifest(adb, d);
        // Removals follow the walking order, so an interruption after two leaves the files from
        // the third on.
        std::vector<std::string> left(NATIVE_FILES.begin() + 2, NATIVE_FILES.end());
        // The -mindepth 1 listing shows folders as well as files, so the four native folders
        // belong in the entries but not in the file list.
        std::vector<std::string> entries(NATIVE_FOLDERS.begin(), NATIVE_FOLDERS.end());
        entries.insert(entries.end(), left.begin(), left.end());
        script_listings(adb, d, {}, entries, left);
        for (const auto& file : left) {
            adb.on(commands::remove_if_verified(d.pending + "/" + file, sizes.at(file), hashes.at(file)),
                   "removed");
        }
        adb.on(commands::finish(d.pending, d.manifest), "finished");
        EXPECT_EQ(finish_pending_deletions(adb, holds), 1);
        EXPECT_EQ(adb.commands.size(), 4u + 3u + 12u + 1u);
    }
    {  // only the manifest left
        CardScript adb;
        adb.on(commands::list_card(), base(d.manifest));
        script_manifest(adb, d);
        // Neither folder exists: the earlier run got as far as removing the pending folder and
        // stopped before its manifest.
        adb.on(state, ":state");
        adb.on(commands::remove_marker(d.manifest), "removed");
        // The result is 0, since no folder was emptied in this run, and no Drive reader is needed
        // because no file is left to lose.
        EXPECT_EQ(finish_pending_deletions(adb), 0);
        EXPECT_EQ(adb.commands.size(), 4u);
    }
    // With both folders present it cannot be told which one the manifest describes.
    // "pendingsource" is refused because the command prints the two words in the other order.
    const std::pair<std::string, std::string> refusals[] = {
        {"sourcepending:state", AMBIGUOUS_MESSAGE},
        {"pendingsource:state", MANIFEST_MESSAGE},
        // Cut short before its marker (an old adbd): never read as "only the manifest is left".
        {"", MANIFEST_MESSAGE},
        {"source", MANIFEST_MESSAGE},
        {"sourcepending", MANIFEST_MESSAGE},
    };
    for (const auto& [output, message] : refusals) {
        CardScript adb;
        adb.on(commands::list_card(), base(d.manifest) + "\n" + base(d.pending) + "\n20240501_093015");
        script_manifest(adb, d);
        adb.on(state, output);
        EXPECT_EQ(failure_of([&] { finish_pending_deletions(adb, holds); }), message) << output;
        // The listing, the manifest and the state are reads, and nothing was sent after them.
        EXPECT_EQ(adb.commands.size(), 3u) << "nothing changed";
    }
    {  // leftover manifest that cannot be removed; resumed rename refused
        CardScript adb;
        adb.on(commands::list_card(), base(d.manifest));
        script_manifest(adb, d);
        adb.on(state, ":state");
        adb.on(commands::remove_marker(d.manifest), "");
        EXPECT_EQ(failure_of([&] { finish_pending_deletions(adb); }), LEFTOVER_MESSAGE);
        CardScript rename;
        rename.on(commands::list_card(), base(d.manifest));
        script_manifest(rename, d);
        rename.on(state, "source:state");
        rename.on(commands::resume_rename(R, d.pending), "");
        // An empty answer means that the shell's own tests refused the move. The run stops there,
        // without going on to the pending folder.
        EXPECT_EQ(failure_of([&] { finish_pending_deletions(rename, holds); }), RESUME_RENAME_MESSAGE);
    }
}

TEST(E2FinishPending, LoneTemporaryManifestIsRemovedAndTheRecordingStays) {
    const auto [sizes, hashes] = full_maps();
    const auto d = deletion_of("discard", sizes, hashes);
    CardScript adb;
    // The rename command gives the manifest its final name before it moves the recording. A
    // manifest still called ".tmp" therefore means the recording was never moved, and dropping the
    // file loses nothing.
    adb.on(commands::list_card(), "20240501_093015\n" + base(d.manifest) + ".tmp");
    adb.on(commands::remove_marker(d.manifest + ".tmp"), "removed");
    EXPECT_EQ(finish_pending_deletions(adb), 0);
    EXPECT_EQ(adb.commands.size(), 2u);

    CardScript stuck;
    stuck.on(commands::list_card(), base(d.manifest) + ".tmp");
    // Without the marker the removal is not known to have happened, so it is reported and not
    // passed over.
    stuck.on(commands::remove_marker(d.manifest + ".tmp"), "");
    EXPECT_EQ(failure_of([&] { finish_pending_deletions(stuck); }), MANIFEST_MESSAGE);
}

TEST(E2FinishPending, DeletionsNotAcceptedAreNotTouched) {
    const auto [sizes, hashes] = full_maps();
    const auto d = deletion_of("delete", sizes, hashes);
    // A card with a pending folder, its manifest and a lone ".tmp" manifest: with nothing accepted, only the
    // listing is run; with the kind "delete" refused, the ".tmp" manifest of a "discard" is still removed.
    const auto other = deletion_of("discard", sizes, hashes);
    CardScript adb;
    adb.on(commands::list_card(),
           base(d.manifest) + "\n" + base(d.pending) + "\n" + base(other.manifest) + ".tmp");
    // The fourth argument decides for each deletion name whether this caller accepts it.
    EXPECT_EQ(finish_pending_deletions(adb, {}, {}, [](const DeletionName&) { return false; }), 0);
    EXPECT_EQ(adb.commands, std::vector<std::string>{commands::list_card()});

    CardScript some;
    some.on(commands::list_card(),
            base(d.manifest) + "\n" + base(d.pending) + "\n" + base(other.manifest) + ".tmp");
    some.on(commands::remove_marker(other.manifest + ".tmp"), "removed");
    std::vector<std::string> asked;
    EXPECT_EQ(finish_pending_deletions(some, {}, {},
                                       [&](const DeletionName& name) {
                                           // The ".tmp" form is recorded too, to show that the
                                           // question is asked for an unfinished manifest as well.
                                           asked.push_back(name.kind + (name.temporary ? ".tmp" : ""));
                                           return name.kind != "delete";
                                       }),
              0);
    EXPECT_EQ(some.commands.size(), 2u);
    // Asked once per name: for the manifest, for its pending folder, and for the lone temporary
    // one.
    EXPECT_EQ(asked, (std::vector<std::string>{"delete", "delete", "discard.tmp"}));
}

// The caller hears each deletion whose files left the card, with what its manifest says (the unit of a
// discard, so that its review copy can go too), and nothing of one that stays. It hears it before the command
// that removes the deletion's last trace: were that command's answer lost, nothing left on the card would
// bring the deletion back to be heard.
TEST(E2FinishPending, EachFinishedDeletionIsHeardWithItsManifest) {
    const auto [sizes, hashes] = full_maps();
    const auto kept = deletion_of("delete", sizes, hashes);
    const auto discard = deletion_of("discard", sizes, hashes);
    const auto reject = deletion_of("reject", sizes, hashes);
    CardScript adb;
    // Three deletions in different states: a delete and a discard with their pending folders, and
    // a reject of which the manifest alone is left.
    adb.on(commands::list_card(), base(kept.manifest) + "\n" + base(kept.pending) + "\n" +
                                      base(discard.manifest) + "\n" + base(discard.pending) + "\n" +
                                      base(reject.manifest));
    // First reading of the three manifests. The two that have a pending folder are read once more
    // below.
    for (const auto* d : {&kept, &discard, &reject}) script_manifest(adb, *d);
    adb.on(commands::folder_state(R, kept.pending), "pending:state");
    adb.on(commands::folder_state(R, discard.pending), "pending:state");
    adb.on(commands::folder_state(R, reject.pending), ":state");  // the finish stopped before the manifest
    adb.on(commands::remove_marker(reject.manifest), "removed");
    script_manifest(adb, kept);  // no Drive reader: the "delete" stays
    // The delete before it was kept for want of a Drive reader, and that must not stop the discard
    // from being finished.
    script_manifest(adb, discard);
    script_listings(adb, discard, {}, {"id.txt"}, {"id.txt"});
    adb.on(commands::remove_if_verified(discard.pending + "/id.txt", sizes.at("id.txt"), hashes.at("id.txt")),
           "removed");
    adb.on(commands::finish(discard.pending, discard.manifest), "finished");

    std::vector<FinishedDeletion> heard;
    std::vector<std::string> last_command;  // the command that ran last when each was heard
    // Two deletions are heard but one is counted: the reject's folder was already gone, so this
    // run merely cleared its manifest.
    EXPECT_EQ(finish_pending_deletions(adb, {}, {}, {},
                                       [&](const FinishedDeletion& done) {
                                           heard.push_back(done);
                                           // Taken while the callback runs, so it is the last
                                           // command before the caller was told and not the last
                                           // of the whole run.
                                           last_command.push_back(adb.commands.back());
                                       }),
              1);
    // The reject is heard first, although it is last in the listing: manifests are settled before
    // the pending folders are emptied.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(last_command[0], commands::folder_state(R, reject.pending)) << "before the manifest goes";
    EXPECT_EQ(last_command[1], commands::remove_if_verified(discard.pending + "/id.txt", sizes.at("id.txt"),
                                                            hashes.at("id.txt")))
        << "before the folder and the manifest go";
    EXPECT_EQ(adb.commands.back(), commands::finish(discard.pending, discard.manifest));
    EXPECT_EQ(heard[0].name.kind, "reject");
    EXPECT_FALSE(heard[0].content.unit_id);
    EXPECT_EQ(heard[1].name.kind, "discard");
    EXPECT_EQ(heard[1].name.recording_name, NAME);
    EXPECT_EQ(heard[1].content.unit_id, UNIT);
    // The full maps are passed on, although a single file was left to remove in this run.
    EXPECT_EQ(heard[1].content.sizes, sizes);
    EXPECT_EQ(heard[1].content.hashes, hashes);
}

TEST(E2FinishPending, PendingFolderRefusalsTouchNothing) {
    const auto [sizes, hashes] = full_maps();
    const auto d = deletion_of("delete", sizes, hashes);
    const auto holds = drive_holding(sizes, hashes);
    const std::vector<std::string> all(NATIVE_FILES.begin(), NATIVE_FILES.end());
    struct Case {
        const char* why;
        std::vector<std::string> links, entries, files;
        std::string message;
    };
    // A link appears among the links and the entries but not among the plain files. "Audio" is a
    // native folder's name, so finding it among the files means that something else took its
    // place.
    const Case cases[] = {
        {"foreign file", {}, {"notes.txt", "id.txt"}, {"notes.txt", "id.txt"}, PENDING_UNKNOWN_MESSAGE},
        {"link", {"id.txt"}, {"id.txt"}, {}, PENDING_UNKNOWN_MESSAGE},
        {"foreign folder", {}, {"Extra"}, {}, PENDING_UNKNOWN_MESSAGE},
        {"native file listed twice", {}, {"id.txt", "id.txt"}, {"id.txt"}, PENDING_UNKNOWN_MESSAGE},
        {"file in a folder position", {}, {"Audio"}, {"Audio"}, PENDING_UNKNOWN_MESSAGE},
    };
    for (const auto& c : cases) {
        CardScript adb;
        // The listing names the pending folder alone. Its manifest's path is worked out from the
        // folder's name and read directly, with no state query before it.
        adb.on(commands::list_card(), base(d.pending));
        script_manifest(adb, d);
        script_listings(adb, d, c.links, c.entries, c.files);
        EXPECT_EQ(failure_of([&] { finish_pending_deletions(adb, holds); }), c.message) << c.why;
        // The leading space also catches rmdir and an rm after "then", so neither a removal nor
        // the finish may have been sent.
        for (const auto& command : adb.commands) EXPECT_EQ(command.find(" rm"), std::string::npos) << c.why;
    }
    {  // a reject manifest that does not name a file found in its folder
        const SizeMap some{{"id.txt", 12}};
        const HashMap some_hashes{{"id.txt", sha256_hex("x")}};
        const auto r = deletion_of("reject", some, some_hashes);
        CardScript adb;
        adb.on(commands::list_card(), base(r.pending));
        script_manifest(adb, r);
        // Sensors/mag.csv is a native file, so its name alone is no reason to refuse. It is
        // refused because this manifest does not list it: it was not there when the deletion was
        // decided.
        script_listings(adb, r, {}, {"Sensors", "Sensors/mag.csv", "id.txt"}, {"Sensors/mag.csv", "id.txt"});
        EXPECT_EQ(failure_of([&] { finish_pending_deletions(adb); }), PENDING_GREW_MESSAGE);
        EXPECT_EQ(adb.commands.size(), 5u);
    }
    {  // a file that changed stays, and so do the folder and the manifest
        CardScript adb;
        adb.on(commands::list_card(), base(d.pending));
        script_manifest(adb, d);
        script_listings(adb, d, {}, {"id.txt"}, {"id.txt"});
        adb.on(commands::remove_if_verified(d.pending + "/id.txt", sizes.at("id.txt"), hashes.at("id.txt")),
               "");
        EXPECT_EQ(failure_of([&] { finish_pending_deletions(adb, holds); }), PENDING_CHANGED_MESSAGE);
        // Listing, manifest, three listings and the one refused removal; the finish is not sent.
        EXPECT_EQ(adb.commands.size(), 6u);
    }
    {  // a pending folder without its manifest is never touched
        CardScript adb;
        adb.on(commands::list_card(), base(d.pending));
        // An empty answer is what the read command gives when there is no such file.
        adb.on(commands::read_manifest(d.manifest), "");
        EXPECT_EQ(failure_of([&] { finish_pending_deletions(adb); }), MANIFEST_MESSAGE);
        EXPECT_EQ(adb.commands.size(), 2u);
    }
    {  // a manifest of the same name holding other maps is refused
        const auto [other_sizes, other_hashes] = full_maps();
        auto changed = other_sizes;
        // One byte more in one size. The manifest is well formed, but its digest is no longer the
        // one in its name.
        changed["id.txt"] += 1;
        CardScript adb;
        adb.on(commands::list_card(), base(d.pending));
        adb.on(commands::read_manifest(d.manifest),
               detail::manifest_payload("delete", NAME, changed, other_hashes));
        EXPECT_EQ(failure_of([&] { finish_pending_deletions(adb); }), MANIFEST_MESSAGE);
    }
}

// An upload's deletion cut after its rename is finished by a later connection, perhaps on another PC, long
// after the PC copy went: it may remove the last copy only while Drive still holds exactly those bytes.
TEST(E2FinishPending, AnInterruptedDeleteWaitsUntilDriveHoldsItsBytes) {
    const auto [sizes, hashes] = full_maps();
    const auto d = deletion_of("delete", sizes, hashes);
    auto changed = hashes;
    // A single file with another hash is enough to make the Drive record differ.
    changed["Camera0/video.mp4"] = std::string(64, '0');
    // Throws where the other readers return. The message must come out as the reason for keeping
    // the deletion, and the exception must not end the run.
    const DriveRecordReader unreadable = [](const std::string&) -> std::optional<DriveRecording> {
        throw ImportFailure("Driveを確認できません。");
    };
    struct Case {
        const char* why;
        DriveRecordReader drive;
        std::string payload;  // the manifest text on the card
        std::string message;
    };
    const Case cases[] = {
        {"Drive no longer holds the unit",
         [](const std::string&) -> std::optional<DriveRecording> { return {}; }, d.payload,
         NO_DRIVE_RECORD_MESSAGE},
        {"Drive holds other bytes", drive_holding(sizes, changed), d.payload, DRIVE_DIFFERS_MESSAGE},
        {"Drive cannot be read", unreadable, d.payload, "Driveを確認できません。"},
        {"no reader", {}, d.payload, NO_DRIVE_RECORD_MESSAGE},
        {"a manifest naming no unit", drive_holding(sizes, hashes),
         detail::manifest_payload("delete", NAME, sizes, hashes), NO_DRIVE_RECORD_MESSAGE},
    };
    for (const auto& c : cases) {
        // "pending" is a deletion cut after the recording moved, "source" one cut between the
        // manifest and the move. Neither may go further without Drive.
        for (const std::string where : {"pending", "source"}) {
            CardScript adb;
            adb.on(commands::list_card(), base(d.manifest) + "\n" + base(where == "source" ? R : d.pending));
            adb.on(commands::read_manifest(d.manifest), c.payload);
            adb.on(commands::folder_state(R, d.pending), where + ":state");
            // In the "source" state Drive is asked before the resumed rename, so a second reading
            // never comes; queuing none makes the test fail if it did.
            if (where == "pending") adb.on(commands::read_manifest(d.manifest), c.payload);
            std::vector<std::string> kept;
            EXPECT_EQ(
                finish_pending_deletions(adb, c.drive, [&](const std::string& why) { kept.push_back(why); }),
                0)
                << c.why;
            // One reason per deletion, given through the callback while the call itself returns 0.
            EXPECT_EQ(kept, std::vector<std::string>{c.message}) << c.why << " " << where;
            for (const auto& command : adb.commands) {
                EXPECT_EQ(command.find("mv "), std::string::npos) << c.why;
                EXPECT_EQ(command.find("rm "), std::string::npos) << c.why;
                // Not even the pending folder's listings are run, so the refusal comes before its
                // content is looked at.
                EXPECT_EQ(command.find("find "), std::string::npos) << c.why;
            }
        }
    }
}

TEST(E2DeletionRequests, CardNotSafeIsRefusedBeforeAnyChange) {
    const std::string mounted = "/dev/mmcblk0p1 on /customer/sd type vfat (rw,relatime)";
    struct Case {
        std::string mount, dmesg, marker;
        bool proceeds;
        std::string message;
    };
    // A read-only mount, an I/O error in the kernel log and an unreadable state each stop the
    // deletion. An "unclean" marker alone does not: that case goes on and is refused later for
    // another reason.
    const Case cases[] = {
        {"/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime)", "", "clean", false,
         "SDカードが読み書き可能な状態ではありません。カードをMacで確認してください。"},
        {mounted, "[1.0] Buffer I/O error on dev mmcblk0p1", "clean", false,
         "SDカードとの読み書きでエラーが検出されました。原本を保持し、カードをMacで確認してください。"},
        {"", "", "", false,
         "SDカードの状態を確認できません。録画はコピーできますが、端末からは削除しません。"},
        {mounted, "", "unclean", true, NOT_SAME_UNIT_MESSAGE},
    };
    for (const auto& c : cases) {
        // Entry 0 is the deletion after an upload and entry 1 the discard; both must pass the same
        // check of the card first.
        for (int entry = 0; entry < 2; ++entry) {
            CardScript adb;
            const std::string health = storage_health_command();
            // The health command answers in one text with named sections, closed by ":end".
            adb.on(health,
                   ":mount\n" + c.mount + "\n:kernel\n" + c.dmesg + "\n:marker\n" + c.marker + "\n:end");
            if (c.message.starts_with("SDカードの状態を確認")) {
                adb.failing.insert(health);  // the card's state cannot be read: "unknown"
            }
            // A recording that is gone: it cannot be hashed and its description is absent, so a deletion
            // that proceeds stops there, refused as not the unit.
            std::string gone = ":sizes\n";
            // One "-" for each native file stands in the place of its size.
            for (std::size_t i = 0; i < NATIVE_FILES.size(); ++i) gone += "-\n";
            gone += ":sized\n:description\n\n:camera0\n\n:end";
            // The script does not mind answers that are never asked for, so both forms of the
            // state command can be queued for all the cases.
            adb.on(state_command(NAME, true, true), gone);
            adb.on(state_command(NAME, false, true), gone);
            const Json files = Json::object();
            const std::string message = entry == 0 ? failure_of([&] {
                delete_uploaded_recording(adb, NAME, "unit_x", "site_demo",
                                          [&](const std::string&) -> std::optional<DriveRecording> {
                                              return DriveRecording{"unit_x", "folder", "unit_x", files, ""};
                                          });
            })
                                                   : failure_of([&] {
                                                         discard_imported_recording(adb, NAME, "unit_x",
                                                                                    "site_demo",
                                                                                    "/nonexistent/unit_x");
                                                     });
            // On a usable card the discard goes to the PC copy before it looks at the recording.
            // That folder does not exist, so its refusal is a different one from the upload's.
            if (c.proceeds && entry == 1) {
                EXPECT_EQ(message, PC_UNREADABLE_MESSAGE);
            } else {
                EXPECT_EQ(message, c.message);
            }
            // Whatever the reason was, nothing that moves or removes a file may have been sent.
            for (const auto& command : adb.commands) {
                EXPECT_EQ(command.find("mv "), std::string::npos);
                EXPECT_EQ(command.find("rm "), std::string::npos);
            }
        }
    }
}

TEST(E2DeletionRequests, NoDriveRecordOfTheUnitKeepsTheRecording) {
    const std::string mounted = "/dev/mmcblk0p1 on /customer/sd type vfat (rw,relatime)";
    // No record, a record of another unit, and a record whose file list is an array and not an
    // object: the last has the right unit but nothing to compare files with.
    const std::vector<std::optional<DriveRecording>> records = {
        std::nullopt,
        DriveRecording{"unit_other", "f", "unit_other", Json::object(), ""},
        DriveRecording{"unit_x", "f", "unit_x", Json::array(), ""},
    };
    for (const auto& saved : records) {
        CardScript adb;
        adb.on(storage_health_command(), ":mount\n" + mounted + "\n:kernel\n:marker\nclean\n:end");
        EXPECT_EQ(failure_of([&] {
                      delete_uploaded_recording(adb, NAME, "unit_x", "site_demo",
                                                [&](const std::string&) { return saved; });
                  }),
                  NO_DRIVE_RECORD_MESSAGE);
        // The card's health check is the one command sent; the recording itself is not read once
        // Drive gives no usable record.
        EXPECT_EQ(adb.commands.size(), 1u);
    }
}

}  // namespace
}  // namespace merovane::e2
