// The per-recording device operations' own checks: what they refuse before touching a device, the serial
// check on the pinned transport, and the bridge's cancel event put back on every path.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "core/text.h"
#include "e2/recovery.h"
#include "support/failure.h"
#include "support/scripted_bridge.h"
#include "support/temp_dir.h"
#include "sync/device_operations.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;

const std::string UNIT = "unit_local_20260910T185832079Z_ABCDEFGH";

using testing::ScriptedBridge;

using testing::failure_of;

// The bridge starts out holding session_event, so a test can tell whether an operation that was
// given its own cancel event has put this one back. The bridge keeps a bare pointer to it, so no
// call may go over the bridge once the fixture is gone.
struct Fixture {
    testing::TempDir temp;
    std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
    std::shared_ptr<DeviceSource> source = std::make_shared<DeviceSource>();
    CancelEvent session_event;

    explicit Fixture(SourceKind kind = SourceKind::darida) {
        bridge->cancel = &session_event;
        source->adb = bridge;
        source->serial = "GLASSES1";
        source->root = "/sdcard/Android/data/io.merovane.darida/files/recordings";
        source->name = "rec-20260910T185832.079Z";
        source->unit_id = UNIT;
        source->lock_directory = temp.path();
        source->operation_lock = std::make_shared<std::mutex>();
        source->kind = kind;
        if (kind == SourceKind::e2_usb) source->site_id = "local";
    }
};

// The count goes up before the throw, so even an attempted read shows. It is held by reference, so
// the caller's counter must outlive the reader.
SyncDriveReader unreachable_reader(int& reads) {
    return [&reads](const std::set<std::string>&) -> DriveRecordings {
        ++reads;
        throw ImportFailure("no network");
    };
}

TEST(DeviceOperations, AnotherDeviceOnThePinnedTransportIsRefusedAfterOnlyTheSerialQuery) {
    for (const auto kind : {SourceKind::darida, SourceKind::e2_usb}) {
        Fixture fixture(kind);
        int reads = 0;
        CancelEvent call_event;
        // One scripted answer is enough, because the operation has to stop at the first reply: the
        // source is pinned to GLASSES1 and the bridge reports GLASSES2.
        fixture.bridge->outputs = {"GLASSES2"};
        EXPECT_EQ(failure_of([&] {
                      cleanup_uploaded_recording(fixture.source, unreachable_reader(reads), {}, &call_event);
                  }),
                  DEVICE_CHANGED_MESSAGE);
        // The second operation gets its own answer and reports the same mismatch with a different
        // message, so the two calls are checked separately.
        fixture.bridge->outputs = {"GLASSES2"};
        EXPECT_EQ(failure_of([&] {
                      discard_unapproved_recording(fixture.source, fixture.temp.path() / UNIT, &call_event);
                  }),
                  LINK_CHANGED_MESSAGE);
        // The list covers both calls: two entries mean one serial query per operation and no
        // further command after the mismatch.
        EXPECT_EQ(fixture.bridge->sent, (std::vector<std::string>{"get-serialno", "get-serialno"}));
        EXPECT_EQ(reads, 0);
        // The session's own event is back on the bridge after each call.
        EXPECT_EQ(fixture.bridge->cancel, &fixture.session_event);
    }
}

TEST(DeviceOperations, RefusalsBeforeAnyLockOrCommand) {
    Fixture fixture;
    int reads = 0;
    // The test holds the operation lock: a call that took it would never return.
    std::lock_guard held(*fixture.source->operation_lock);
    // The folder has to carry the unit's own id as its name. "other" lies in the same parent
    // directory and is still refused.
    EXPECT_EQ(
        failure_of([&] { discard_unapproved_recording(fixture.source, fixture.temp.path() / "other"); }),
        DISCARD_FOLDER_MESSAGE);
    // A null source is refused by both operations, but with different messages: the discard asks
    // for the device to be checked again, the clean-up says the source is unknown.
    EXPECT_EQ(failure_of([&] { discard_unapproved_recording(nullptr, fixture.temp.path() / UNIT); }),
              RECHECK_DEVICE_MESSAGE);
    EXPECT_EQ(failure_of([&] { cleanup_uploaded_recording(nullptr, unreachable_reader(reads)); }),
              SOURCE_UNKNOWN_MESSAGE);
    // The source is valid here, so only the event, set before the call, can end it. A cancellation
    // looked at only after taking the lock would hang this test.
    CancelEvent cancelled;
    cancelled.set();
    EXPECT_EQ(failure_of([&] {
                  cleanup_uploaded_recording(fixture.source, unreachable_reader(reads), {}, &cancelled);
              }),
              CANCELLED_MESSAGE);
    EXPECT_EQ(failure_of([&] { discard_problem_capture(std::nullopt, "/customer/sd", "20240501_093015"); }),
              RECHECK_DEVICE_MESSAGE);
    EXPECT_EQ(failure_of([&] {
                  // A transport id written as "03" is treated like having no transport at all. The
                  // next test passes "3" with the same serial and gets further.
                  discard_problem_capture(DeviceTransport{"/usr/bin/adb", "03", "E2SN0001"}, "/customer/sd",
                                          "20240501_093015");
              }),
              RECHECK_DEVICE_MESSAGE);
    EXPECT_TRUE(fixture.bridge->sent.empty());
    EXPECT_EQ(reads, 0);
}

// A stand-in client program answering get-serialno, for the operations that build their own pinned client.
fs::path serial_client(const fs::path& folder, const std::string& serial) {
    // The script ignores its arguments, so it prints the serial whatever command or transport
    // option it is given.
    const fs::path path = folder / "adb";
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to run a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\necho " << serial << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(DeviceOperations, ProblemCaptureOnTheE2IsKeptWithoutItsDiagnosticCopy) {
    testing::TempDir temp;
    const std::string client = serial_client(temp.path(), "E2SN0001").string();
    // The serial matches here, so the call gets past the device check and is refused because no
    // folder is passed as the last argument.
    EXPECT_EQ(failure_of([&] {
                  discard_problem_capture(DeviceTransport{client, "3", "E2SN0001"}, "/customer/sd",
                                          "20240501_093015");
              }),
              e2::REPORT_UNUSABLE_MESSAGE);
    // The client still answers E2SN0001 while the transport names E2SN0002. A folder is passed
    // this time, so its absence cannot be the reason for the refusal.
    EXPECT_EQ(failure_of([&] {
                  discard_problem_capture(DeviceTransport{client, "3", "E2SN0002"}, "/customer/sd",
                                          "20240501_093015", temp.path());
              }),
              LINK_CHANGED_MESSAGE);
}

TEST(ProbeTransport, AnswersOnlyForTheSameSerialAndNeverRaises) {
    testing::TempDir temp;
    const std::string client = serial_client(temp.path(), "GLASSES1").string();
    struct Case {
        DeviceTransport transport;
        bool expected;
    };
    // In the "x3" and empty id rows the client would still print the expected serial, so the false
    // answer has to come from the id itself. The last row names a client program that does not
    // exist.
    const Case cases[] = {
        {{client, "3", "GLASSES1"}, true},
        {{client, "3", "GLASSES2"}, false},
        {{client, "x3", "GLASSES1"}, false},
        {{client, "", "GLASSES1"}, false},
        {{(temp.path() / "missing").string(), "3", "GLASSES1"}, false},
    };
    // The probe is called without failure_of, so an exception escaping from it fails the test.
    for (const auto& c : cases)
        EXPECT_EQ(probe_transport(c.transport), c.expected) << c.transport.transport_id;
}

TEST(ReadSavedRecordings, AnyReaderFailureBecomesTheDriveMessageButCancellationPasses) {
    const SyncDriveReader failing = [](const std::set<std::string>&) -> DriveRecordings {
        // A plain runtime_error is thrown on purpose: errors that are not ImportFailure must be
        // turned into the Drive message too.
        throw std::runtime_error("socket");
    };
    EXPECT_EQ(failure_of([&] { read_saved_recordings(failing, {UNIT}, nullptr); }), DRIVE_READ_MESSAGE);
    const SyncDriveReader cancelled = [](const std::set<std::string>&) -> DriveRecordings {
        throw ImportCancelled();
    };
    // The exception type has to survive, because a caller could not tell a cancellation from an
    // unreachable Drive if both became the Drive message.
    EXPECT_THROW(read_saved_recordings(cancelled, {UNIT}, nullptr), ImportCancelled);
    CancelEvent event;
    event.set();
    int reads = 0;
    // With the event already set the reader is not called at all. Had it run, its "no network"
    // failure would have surfaced as the Drive message instead.
    EXPECT_THROW(read_saved_recordings(unreachable_reader(reads), {UNIT}, &event), ImportCancelled);
    EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace merovane
