/*
 * Exercises the queue of approved uploads: its order in memory, its JSON form on disk, the check
 * of a recording's bytes against its approval, and the rule for which failure messages halt it.
 * The in-memory tests drive add, start_next, set_step and finish, and start_next hands out nothing
 * until the running entry has been finished. The persistence tests save a queue and load it again,
 * or write altered JSON and expect the whole file to be refused. Small builders turn a single
 * letter into a distinct unit and approval.
 */
#include "service/upload_queue.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/errors.h"
#include "core/recording.h"
#include "service/account.h"
#include "service/approval.h"
#include "service/drive.h"
#include "service/service_call.h"
#include "support/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const SiteProfile PROFILE{"local", "現場", "https://example.invalid"};

// The suffix is seven fixed characters plus the given one, so unit('A') ends in ABCDEFGA. Because
// the letter comes last, unit_id.back() gives it back, which the resume test uses to rebuild the
// expected approval.
std::string unit(char c) {
    return "unit_local_20260910T185832079Z_ABCDEFG" + std::string(1, c);
}

// approval('A') carries event id apv_A0001 and a digest of 64 'a' characters. Different letters
// share that digest, apart from 'Z', so a mix-up between entries shows in the unit id and event
// id, not in the hash.
QueuedApproval approval(char c) {
    return QueuedApproval{unit(c), std::string("apv_") + c + "0001", std::string(64, c == 'Z' ? 'f' : 'a')};
}

// Turns an expected ImportFailure into its message so it can be compared as a string. An exception
// of an unrelated type passes through and fails the test, and an action that does not throw yields
// a text that matches none of the expected messages.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportFailure& failure) {
        return failure.message();
    }
    return "(no failure)";
}

std::vector<std::string> units_in(const UploadQueue& queue) {
    std::vector<std::string> units;
    for (const QueuedApproval& a : queue.items()) units.push_back(a.unit_id);
    return units;
}

TEST(UploadQueue, UploadsRunOneAtATimeInApprovalOrder) {
    UploadQueue queue;
    for (char c : {'C', 'A', 'B'}) queue.add(approval(c));
    EXPECT_EQ(queue.waiting(), 3u);

    auto first = queue.start_next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->unit_id, unit('C'));  // approval order, not name order
    EXPECT_FALSE(queue.start_next()) << "a second upload must not start while one runs";
    // A started entry reads as uploading at 0% before any progress is reported through set_step.
    EXPECT_EQ(UploadQueue::label(*queue.find(unit('C'))), "アップロード中 0%");
    queue.set_step(unit('C'), QueueStep::uploading, 42);
    EXPECT_EQ(UploadQueue::label(*queue.find(unit('C'))), "アップロード中 42%");
    queue.set_step(unit('A'), QueueStep::cleaning);  // not running: left alone
    EXPECT_EQ(UploadQueue::label(*queue.find(unit('A'))), "待機中");
    queue.set_step(unit('C'), QueueStep::cleaning);
    EXPECT_EQ(UploadQueue::label(*queue.find(unit('C'))), "端末から削除中");
    queue.finish(unit('C'), true);
    EXPECT_EQ(UploadQueue::label(*queue.find(unit('C'))), "完了");

    EXPECT_EQ(queue.start_next()->unit_id, unit('A'));
    queue.finish(unit('A'), false);  // failed or cancelled: leaves the queue
    EXPECT_EQ(queue.find(unit('A')), nullptr);
    EXPECT_EQ(queue.start_next()->unit_id, unit('B'));
    queue.finish(unit('B'), true);
    // C and B are still listed as done here, so pending() looks at unfinished entries and not at
    // whether the list is empty.
    EXPECT_FALSE(queue.pending());
    EXPECT_FALSE(queue.start_next());
    queue.forget_done();
    EXPECT_TRUE(queue.items().empty());
}

TEST(UploadQueue, AUnitIsQueuedOnceUntilItsUploadIsDone) {
    UploadQueue queue;
    queue.add(approval('A'));
    EXPECT_THROW(queue.add(approval('A')), std::logic_error);
    queue.start_next();
    EXPECT_THROW(queue.add(approval('A')), std::logic_error);
    queue.finish(unit('A'), true);
    queue.add(approval('A'));  // approved again after it was done: a new entry at the end
    // One entry, not two: the new approval takes the place of the finished one, and it starts over
    // as waiting.
    EXPECT_EQ(queue.items().size(), 1u);
    EXPECT_EQ(queue.items()[0].step, QueueStep::waiting);
    QueuedApproval bad = approval('B');
    // The unit id stays valid and only the event id loses its apv_ form. std::invalid_argument
    // derives from std::logic_error, so this expectation is narrower than the ones for duplicates.
    bad.approval_event_id = "evt_1";
    EXPECT_THROW(queue.add(bad), std::invalid_argument);
}

TEST(UploadQueue, OnlyAnApprovalWhoseUploadHasNotStartedCanBeTakenBack) {
    UploadQueue queue;
    for (char c : {'A', 'B', 'C', 'D'}) queue.add(approval(c));
    queue.start_next();  // A runs
    // Taking back is refused for a running entry, and below also for one already taken back, one
    // that was never queued and one that is done.
    EXPECT_FALSE(queue.take_back(unit('A')));
    EXPECT_TRUE(queue.take_back(unit('C')));
    EXPECT_FALSE(queue.take_back(unit('C')));
    EXPECT_FALSE(queue.take_back(unit('Q')));
    EXPECT_EQ(units_in(queue), (std::vector<std::string>{unit('A'), unit('B'), unit('D')}));
    queue.finish(unit('A'), true);
    EXPECT_FALSE(queue.take_back(unit('A')));  // done
    EXPECT_EQ(queue.start_next()->unit_id, unit('B'));
    queue.finish(unit('B'), true);
    EXPECT_EQ(queue.start_next()->unit_id, unit('D'));
}

TEST(UploadQueue, TheRememberedQueueResumesTheInterruptedUploadFirst) {
    TempDir dir;
    const fs::path path = upload_queue_path(PROFILE, dir / "uploads");
    EXPECT_EQ(path, dir / "uploads" / "local" / "upload-queue.json");

    UploadQueue queue;
    for (char c : {'A', 'B', 'C', 'D'}) queue.add(approval(c));
    queue.start_next();
    queue.finish(unit('A'), true);  // done: nothing left to do for it
    queue.start_next();
    // The step and its percentage are not carried over: B comes back as waiting, with the
    // interrupted flag as the trace of its start.
    queue.set_step(unit('B'), QueueStep::uploading, 60);
    save_upload_queue(path, queue, "local");

    const UploadQueue loaded = load_upload_queue(path, "local");
    EXPECT_EQ(units_in(loaded), (std::vector<std::string>{unit('B'), unit('C'), unit('D')}));
    for (const QueuedApproval& a : loaded.items()) {
        EXPECT_EQ(a.step, QueueStep::waiting);
        EXPECT_EQ(a.interrupted, a.unit_id == unit('B')) << a.unit_id;
        EXPECT_EQ(a.approval_event_id, approval(a.unit_id.back()).approval_event_id);
        EXPECT_EQ(a.files_sha256, approval(a.unit_id.back()).files_sha256);
    }
    // Closing while B uploads puts B back at the head, marked interrupted, and the file says the same.
    queue.interrupt_running();
    // A is done and keeps its place in memory, so B is the first entry that can start.
    EXPECT_EQ(units_in(queue), (std::vector<std::string>{unit('A'), unit('B'), unit('C'), unit('D')}));
    EXPECT_EQ(queue.start_next()->unit_id, unit('B'));

    // Nothing left to do: the file goes, so the work area is no longer held for it.
    UploadQueue empty;
    save_upload_queue(path, empty, "local");
    EXPECT_FALSE(fs::exists(path));
    // A missing file loads as an empty queue and is not an error.
    EXPECT_TRUE(load_upload_queue(path, "local").items().empty());
    save_upload_queue(path, empty, "local");  // nothing to remove is fine
}

TEST(UploadQueue, ADamagedPartialOrForeignQueueFileIsRefusedWhole) {
    UploadQueue queue;
    for (char c : {'A', 'B'}) queue.add(approval(c));
    const std::string good = queue.to_json("local").dump();
    const Json entry = queue.to_json("local")["approvals"][0];
    // Starts from a new copy of the valid JSON on each call, so a change made for one case does
    // not leak into the next.
    const auto with = [&](const std::function<void(Json&)>& change) {
        Json value = queue.to_json("local");
        change(value);
        return value.dump();
    };
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"partial", good.substr(0, good.size() / 2)},
        {"empty file", ""},
        {"not an object", "[]"},
        {"other schema", with([](Json& v) { v["schema"] = "merovane.upload-queue.v2"; })},
        {"other site", with([](Json& v) { v["site_id"] = "second"; })},
        {"extra member", with([](Json& v) { v["note"] = 1; })},
        {"duplicate unit", with([&](Json& v) { v["approvals"].push_back(entry); })},
        {"unit id of a path", with([](Json& v) { v["approvals"][0]["unit_id"] = "../../etc"; })},
        {"event id not an approval", with([](Json& v) { v["approvals"][0]["approval_event_id"] = "x"; })},
        {"digest not a hash", with([](Json& v) { v["approvals"][1]["files_sha256"] = "ABC"; })},
        {"interrupted not boolean", with([](Json& v) { v["approvals"][0]["interrupted"] = 1; })},
        {"entry missing a member", with([](Json& v) { v["approvals"][0].erase("files_sha256"); })},
        {"oversized", std::string(MAX_UPLOAD_QUEUE_BYTES + 1, ' ')},
    };
    // A new folder per case means that a refusal can come from nothing but the text just written.
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = upload_queue_path(PROFILE, dir / "uploads");
        write_file(path, c.text);
        EXPECT_EQ(failure_of([&] { load_upload_queue(path, "local"); }), QUEUE_UNREADABLE_MESSAGE) << c.name;
    }
    TempDir dir;
    const fs::path path = upload_queue_path(PROFILE, dir / "uploads");
    fs::create_directories(path);
    EXPECT_EQ(failure_of([&] { load_upload_queue(path, "local"); }), QUEUE_UNREADABLE_MESSAGE) << "a folder";
    write_file(dir / "elsewhere.json", good);
    fs::remove(path);
    // The link points at a valid queue file, so its content gives no cause for refusal; the link
    // itself does, and with its own message.
    fs::create_symlink(dir / "elsewhere.json", path);
    EXPECT_EQ(failure_of([&] { load_upload_queue(path, "local"); }), PRIVATE_LINK_MESSAGE) << "a link";
}

// A recording folder as the library holds it.
fs::path write_recording(const fs::path& root, const std::string& unit_id) {
    // Writing again over an existing folder restores the original bytes of the listed files, and
    // the change test relies on this between cases.
    const fs::path folder = root / unit_id;
    write_file(folder / "rgb.mp4", std::string(300000, 'v'));
    write_file(folder / "frames.jsonl", "{}\n");
    write_file(folder / "imu.jsonl", "{}\n");
    const Json metadata = {{"schema", "merovane.darida.raw.v1"},
                           {"created_at", "2026-09-10T18:58:32.079Z"},
                           {"files", {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"}},
                           {"unit_id", unit_id},
                           {"site_id", "local"}};
    write_file(folder / "metadata.json", json_text::pretty(metadata, true));
    return folder;
}

TEST(UploadQueue, ARecordingChangedAfterItsApprovalFailsTheCheckBeforeItsUpload) {
    TempDir dir;
    const std::string id = unit('A');
    const fs::path folder = write_recording(dir / "library", id);
    QueuedApproval approved = approval('A');
    approved.files_sha256 = recording_manifest(folder).digest;
    check_approved_bytes(folder, approved);  // unchanged: passes

    // The first change keeps the length at 300000 bytes (299999 plus one) and alters the last
    // byte, so a size comparison alone would miss it. The second grows imu.jsonl from 3 to 6
    // bytes.
    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"same size, other bytes", [&] { write_file(folder / "rgb.mp4", std::string(299999, 'v') + "w"); }},
        {"a file grown", [&] { write_file(folder / "imu.jsonl", "{}\n{}\n"); }},
    };
    for (const auto& c : changes) {
        write_recording(dir / "library", id);
        // Proves that the rewrite undid the previous change; without it a later case could fail
        // for an earlier reason.
        check_approved_bytes(folder, approved);
        c.change();
        EXPECT_EQ(failure_of([&] { check_approved_bytes(folder, approved); }), QUEUE_CHANGED_MESSAGE)
            << c.name;
    }
    // A listed file gone: the folder's own failure, and nothing is uploaded either.
    write_recording(dir / "library", id);
    fs::remove(folder / "frames.jsonl");
    EXPECT_NE(failure_of([&] { check_approved_bytes(folder, approved); }), "(no failure)");
    // Another unit's folder in its place is not the approved recording either.
    write_recording(dir / "library", id);
    QueuedApproval other = approved;
    // Folder and digest are the approved ones; the differing unit id alone must cause the refusal.
    other.unit_id = unit('B');
    EXPECT_EQ(failure_of([&] { check_approved_bytes(folder, other); }), QUEUE_CHANGED_MESSAGE);
    // A cancelled check is a cancellation, not a changed recording.
    CancelEvent cancel;
    // The folder is intact at this point, so the exception can come from the cancellation alone.
    cancel.set();
    EXPECT_THROW(check_approved_bytes(folder, approved, &cancel), ImportCancelled);
}

// The queue stops for a failure of the link, the service or the session, which the next approval would meet
// as well; a failure of one recording drops that one only.
TEST(UploadQueue, OnlyFailuresOfTheLinkOrTheSessionStopTheQueue) {
    const struct {
        std::string message;
        bool stops;
    } cases[] = {
        {CONNECTION_MESSAGE, true},
        {LINK_LOST_MESSAGE, true},
        {NO_PROGRESS_MESSAGE, true},
        {SESSION_EXPIRED_MESSAGE, true},
        {SIGNED_OUT_MESSAGE, true},
        {UNREADABLE_ANSWER_MESSAGE, true},
        {QUEUE_CHANGED_MESSAGE, false},
        {PREPARE_UPLOAD_MESSAGE, false},
        {"Google Driveへ送信できませんでした。もう一度アップロードしてください。", false},
        {"送信中に録画ファイルが変更されました。管理者に確認してください。", false},
        {std::string(CONNECTION_MESSAGE) + " ", false},
        {"", false},
    };
    // The whole message is compared: CONNECTION_MESSAGE with one space added does not stop the
    // queue.
    for (const auto& c : cases) EXPECT_EQ(stops_every_upload(c.message), c.stops) << c.message;
}

}  // namespace
}  // namespace merovane
