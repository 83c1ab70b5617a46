// The debugger's test recordings: their files describe a recording the E2 contract reads as intended, a name
// is taken only where nothing stands, and removal touches nothing that does not prove itself the debugger's
// own. The card is scripted; the real shell runs the same commands in the end-to-end tests.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/checksum.h"
#include "diagnostics/e2_debugger_fixture.h"
#include "e2/debugger_commands.h"
#include "e2/e2_recording.h"
#include "support/failure.h"
#include "support/scripted_bridge.h"

namespace merovane::diagnostics {
namespace {

using testing::failure_of;
using testing::ScriptedBridge;
namespace commands = e2::debugger_commands;

// The digits after the underscore are a time of day and double as the slot number: 000001 is slot
// 1, one second past midnight.
const std::string NAME = "20990101_000001";
const std::string FINAL = "/customer/sd/20990101_000001";
// The hidden sibling of FINAL for the same name. Both folders have to be absent before a name
// counts as free.
const std::string STAGING = "/customer/sd/.merovane-debugger-20990101_000001";

// The result points into the given vector, so the vector must outlive it. A path that is not
// listed gives nullptr.
const FixtureFile* find(const std::vector<FixtureFile>& files, const std::string& path) {
    for (const auto& file : files) {
        if (file.path == path) return &file;
    }
    return nullptr;
}

TEST(DebuggerFixture, DescribesTheIntendedRecording) {
    const auto files = fixture_files(NAME, FixtureVariant::complete);
    ASSERT_EQ(files.size(), 14u);
    const auto* marker = find(files, "metainfo.json");
    ASSERT_TRUE(marker);
    EXPECT_EQ(
        marker->content,
        "{\"deviceSn\":\"MEROVANE-E2-DEBUGGER\",\"sessionId\":\"20990101_000001\",\"datasetType\":\"debug-"
        "fixture\",\"chunkIndex\":0}");
    const auto* csv = find(files, "Camera0/metainfo.csv");
    ASSERT_TRUE(csv);
    // The CSV is read back through the e2 functions, so a fixture they could not parse fails here.
    // The length of 1000000 ms is 16 min 40 s.
    EXPECT_EQ(e2::created_at(csv->content), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(e2::duration_ms(csv->content), 1000000);
    EXPECT_EQ(find(files, "Camera1/video.mp4")->content, "debug:Camera1/video.mp4\n");
    // The serial in the identity has to come from the marker's deviceSn, the same field that later
    // proves ownership.
    const auto identity =
        e2::identity(json_text::parse_strict(marker->content, 4096), csv->content, "debug", NAME);
    EXPECT_EQ(identity.metadata["source"]["device_serial"], "MEROVANE-E2-DEBUGGER");
}

TEST(DebuggerFixture, VariantsDifferOnlyWhereNamed) {
    struct Case {
        FixtureVariant variant;
        // Measured against the 14 files of the complete variant: one dropped, one emptied but
        // still listed, one added.
        std::size_t count;
        const char* changed;
        const char* content;  // nullptr: the file is absent
    };
    const Case cases[] = {
        {FixtureVariant::missing, 13, "Audio/audio.mp4", nullptr},
        {FixtureVariant::empty, 14, "Sensors/mag.csv", ""},
        {FixtureVariant::unknown, 15, "debugger-unknown.bin", "owned debugger fixture\n"},
    };
    for (const auto& c : cases) {
        const auto files = fixture_files(NAME, c.variant);
        EXPECT_EQ(files.size(), c.count);
        const auto* file = find(files, c.changed);
        // Null and "" are different expectations: null wants no entry at all, "" wants an entry
        // with no content.
        if (c.content == nullptr) {
            EXPECT_EQ(file, nullptr) << c.changed;
        } else {
            ASSERT_TRUE(file) << c.changed;
            EXPECT_EQ(file->content, c.content);
        }
    }
    EXPECT_EQ(fixture_files(NAME, FixtureVariant::unknown).back().path, "debugger-unknown.bin");
}

TEST(DebuggerFixture, TakesTheFirstNameWhereNeitherFolderStands) {
    ScriptedBridge card;
    // One answer per name tried: slots 0 and 1 are taken, and the empty answer frees slot 2.
    card.outputs = {"used", "used", ""};
    EXPECT_EQ(unused_name(card, 0), "20990101_000002");
    // A single command asks about the final and the staging folder together, so either one is
    // enough to make the name taken.
    EXPECT_EQ(card.sent.front(), commands::name_in_use("/customer/sd/20990101_000000",
                                                       "/customer/sd/.merovane-debugger-20990101_000000"));
    ScriptedBridge late;
    late.outputs = {""};
    // The start slot is in seconds since midnight: 3 h 25 min 7 s is slot 12307, written 032507.
    EXPECT_EQ(unused_name(late, 3 * 3600 + 25 * 60 + 7), "20990101_032507");
    ScriptedBridge last;
    last.outputs = {"used"};
    // Slot 86399 is 23:59:59, the last of the day. When it is taken the search fails instead of
    // starting over at midnight.
    EXPECT_EQ(failure_of([&] { unused_name(last, 86399); }), NO_FREE_NAME_MESSAGE);
}

TEST(DebuggerFixture, RemovesItsOwnRecordingMarkerLast) {
    ScriptedBridge card;
    // Answers in the order of the commands: marker, files, folders, then the two removals.
    card.outputs = {
        fixture_marker(NAME),
        FINAL + "/metainfo.json\n" + FINAL + "/Audio/metainfo.csv\n" + FINAL + "/debugger-unknown.bin",
        FINAL + "/Audio\n" + FINAL, "removed", "removed"};
    EXPECT_TRUE(remove_owned_fixture(card, NAME, false));
    // The listing has metainfo.json first, yet it is removed last. The marker is the proof of
    // ownership, so as long as it stands a removal that broke off can be recognised and repeated.
    // Folders go after the files and Audio before its parent, because rmdir takes only empty
    // folders.
    EXPECT_EQ(card.sent,
              (std::vector<std::string>{
                  commands::read_marker(FINAL), commands::list_files(FINAL), commands::list_folders(FINAL),
                  commands::remove_files({FINAL + "/Audio/metainfo.csv", FINAL + "/debugger-unknown.bin",
                                          FINAL + "/metainfo.json"}),
                  commands::remove_folders({FINAL + "/Audio", FINAL})}));
}

// Ownership needs a marker with both the debugger's serial and this very name, and after it a
// listing in which each path is known. One unknown path stops the whole removal, not just that
// file.
TEST(DebuggerFixture, RemovesNothingThatDoesNotProveItselfOurs) {
    struct Case {
        const char* what;
        std::vector<std::string> outputs;
        const char* message;
    };
    const Case cases[] = {
        {"another serial",
         {"{\"deviceSn\":\"E2SN0001\",\"sessionId\":\"20990101_000001\"}"},
         NOT_OWNED_MESSAGE},
        {"another session", {fixture_marker("20990101_000002")}, NOT_OWNED_MESSAGE},
        {"not JSON", {"{\"deviceSn\":"}, NOT_OWNED_MESSAGE},
        {"a foreign file",
         {fixture_marker(NAME), FINAL + "/metainfo.json\n" + FINAL + "/notes.txt"},
         FOREIGN_FILES_MESSAGE},
        {"a file outside the folder",
         {fixture_marker(NAME), "/customer/sd/20240501_093015/id.txt"},
         FOREIGN_FILES_MESSAGE},
        {"a foreign folder",
         {fixture_marker(NAME), FINAL + "/metainfo.json", FINAL + "/Extra\n" + FINAL},
         FOREIGN_FILES_MESSAGE},
        {"a removal that did not finish",
         {fixture_marker(NAME), FINAL + "/metainfo.json", FINAL, "rm: can't remove"},
         REMOVAL_MESSAGE},
    };
    for (const auto& c : cases) {
        ScriptedBridge card;
        card.outputs.assign(c.outputs.begin(), c.outputs.end());
        EXPECT_EQ(failure_of([&] { remove_owned_fixture(card, NAME, false); }), c.message) << c.what;
        // Checking the message alone would miss a removal sent before the refusal, so the sent
        // commands are searched as well. Only the last case gets as far as removing; there the
        // answer is not "removed", which counts as failure.
        const bool removal_sent =
            std::any_of(card.sent.begin(), card.sent.end(), [](const std::string& command) {
                return command.starts_with("rm ") || command.starts_with("rmdir ");
            });
        EXPECT_EQ(removal_sent, std::string(c.message) == REMOVAL_MESSAGE) << c.what;
    }
}

TEST(DebuggerFixture, SkipsAFolderWithoutMarkerAndRemovesOnlyAnEmptyStagingFolder) {
    ScriptedBridge card;
    // No marker in either folder, then a successful removal. With the last argument true the
    // staging folder is looked at too, and without a marker it gets only the command for an empty
    // folder.
    card.outputs = {"", "", "removed"};
    EXPECT_TRUE(remove_owned_fixture(card, NAME, true));
    EXPECT_EQ(card.sent,
              (std::vector<std::string>{commands::read_marker(FINAL), commands::read_marker(STAGING),
                                        commands::remove_empty_folder(STAGING)}));
    ScriptedBridge nothing;
    nothing.outputs = {""};
    // With the last argument false only the final folder is asked about. False means nothing was
    // removed, which is not an error.
    EXPECT_FALSE(remove_owned_fixture(nothing, NAME, false));
}

TEST(DebuggerFixture, OwnsOnlyDeletionsOfItsOwnRecordings) {
    // The fields are the action, the recording name, the manifest digest and whether the manifest
    // is still temporary.
    const e2::DeletionName real{"discard", "20240501_093015", std::string(64, 'a'), false};
    const e2::DeletionName temporary{"discard", NAME, std::string(64, 'a'), true};
    ScriptedBridge card;
    EXPECT_FALSE(owns_deletion(card, real));
    EXPECT_TRUE(owns_deletion(card, temporary));
    // Both answers came from the name alone: a recording that is not the debugger's is refused,
    // and a temporary manifest under a debugger name is accepted, without asking the card.
    EXPECT_TRUE(card.sent.empty());
    // A durable manifest that cannot be read proves nothing.
    const e2::DeletionName durable{"discard", NAME, std::string(64, 'a'), false};
    card.outputs = {"not a manifest"};
    EXPECT_FALSE(owns_deletion(card, durable));

    // A valid manifest owns the deletion only when its metainfo.json is the debugger's marker.
    for (const bool ours : {true, false}) {
        e2::SizeMap sizes;
        e2::HashMap hashes;
        for (const auto& file : fixture_files(NAME, FixtureVariant::complete)) {
            sizes[file.path] = static_cast<std::int64_t>(file.content.size());
            hashes[file.path] = sha256_hex(file.content);
        }
        // Only the marker's hash is swapped, while names and sizes stay. The manifest remains well
        // formed, so the refusal comes from the marker and nothing else.
        if (!ours) hashes["metainfo.json"] = sha256_hex("{\"deviceSn\":\"E2SN0001\"}");
        // Taken after the swap, so that the digest in the deletion's name fits the payload in both
        // rounds.
        const std::string digest = e2::detail::manifest_digest(sizes, hashes);
        ScriptedBridge manifest;
        manifest.outputs = {e2::detail::manifest_payload("discard", NAME, sizes, hashes)};
        EXPECT_EQ(owns_deletion(manifest, e2::DeletionName{"discard", NAME, digest, false}), ours);
        // The test -f follows symbolic links, hence the extra -L check that keeps a link from
        // being read as a manifest. If either test fails, the command prints nothing.
        EXPECT_EQ(manifest.sent.front(),
                  "if [ -f /customer/sd/.e2-manifest-discard-20990101_000001-" + digest +
                      " ] && [ ! -L /customer/sd/.e2-manifest-discard-20990101_000001-" + digest +
                      " ]; then cat /customer/sd/.e2-manifest-discard-20990101_000001-" + digest + "; fi");
    }
}

}  // namespace
}  // namespace merovane::diagnostics
