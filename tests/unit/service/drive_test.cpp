// Approval and the resumable uploader against the local service over HTTPS (HTTP/2 through its front, as
// Google serves uploads): exact chunk ranges, retries, expiry by command and by age, completion answered 200
// or 201, stalls, resumption after an interruption, the journal's refusals, cancellation and a soak run under
// unprompted busy answers.
#include "service/drive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "core/checksum.h"
#include "core/import_lock.h"
#include "service/approval.h"
#include "service/upload_queue.h"
#include "service_fixture.h"
#include "support/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using testing::expect_failure;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t MIB = 1024 * 1024;
const std::string UNIT = "unit_local_20260910T185832079Z_ABCDEFGH";
const char* JOURNAL_CHANGED_MESSAGE =
    "録画の内容が前回のアップロード時から変わっています。管理者に確認してください。";
const std::vector<std::string> ORDER = {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"};

std::string filler(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

class DriveTest : public testing::ServiceTest {
  protected:
    TempDir dir;
    fs::path folder = dir / "library" / UNIT;
    fs::path journals = dir / "uploads";
    std::string token;

    void SetUp() override {
        ServiceTest::SetUp();
        ::setenv("MEROVANE_TEST_DRIVE_UPLOAD_HOST",
                 service().ready().at("upload_host").get<std::string>().c_str(), 1);
        token = service().control("issue-token").at("token");
        write_file(folder / "rgb.mp4", filler(20 * MIB, 1));
        write_file(folder / "frames.jsonl", filler(3 * MIB + 5, 2));
        write_file(folder / "imu.jsonl", filler(1 * MIB + 7, 3));
        Json metadata = {{"schema", "merovane.darida.raw.v1"},
                         {"created_at", "2026-09-10T18:58:32.079Z"},
                         {"files", ORDER},
                         {"title", "検品ライン"},
                         {"unit_id", UNIT},
                         {"site_id", "local"}};
        write_file(folder / "metadata.json", json_text::pretty(metadata, true));
    }

    MerovaneGateway gateway() const {
        return MerovaneGateway(service().https_origin(), trusting_client(), token, "local");
    }
    DriveUploader uploader() const {
        return DriveUploader(SiteProfile{"local", "ローカル", service().https_origin()}, journals, gateway(),
                             trusting_client());
    }
    std::string approve() const {
        return approve_recording(folder, gateway(), [](const ApprovalDetails&) { return true; });
    }
    nlohmann::json chunks() const { return service().requests({{"method", "PUT"}, {"kind", "chunk"}}); }
    std::vector<std::string> chunk_ranges(const std::string& file) const {
        std::vector<std::string> ranges;
        for (const auto& entry : chunks()) {
            if (entry.value("file", "") == file)
                ranges.push_back(entry["headers"].value("Content-Range", ""));
        }
        return ranges;
    }
    int preparations() const {
        int count = 0;
        for (const auto& entry :
             service().requests({{"method", "POST"}, {"path", "/api/v1/drive-uploads"}})) {
            if (entry.value("path", "") == "/api/v1/drive-uploads") ++count;
        }
        return count;
    }
    Json journal() const { return json_text::read_file_strict(journals / "local" / (UNIT + ".json"), 65536); }
};

TEST_F(DriveTest, UploadsInExactChunksAndTheServiceVerifiesDriveBytes) {
    const std::string event = approve();
    std::vector<UploadProgress> reports;
    auto result =
        uploader().upload_recording(folder, event, [&](const UploadProgress& p) { reports.push_back(p); });
    const std::uint64_t total = 20 * MIB + 3 * MIB + 5 + MIB + 7 + fs::file_size(folder / "metadata.json");
    EXPECT_EQ(result.unit_id, UNIT);
    EXPECT_EQ(result.total_bytes, total);
    EXPECT_EQ(chunk_ranges("rgb.mp4"),
              (std::vector<std::string>{"bytes 0-8388607/20971520", "bytes 8388608-16777215/20971520",
                                        "bytes 16777216-20971519/20971520"}));
    // Progress: verifying first, uploading never going backwards, then verifying_remote and completed.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front().state, "verifying");
    EXPECT_EQ(reports[reports.size() - 2].state, "verifying_remote");
    EXPECT_EQ(reports.back(), (UploadProgress{UNIT, "completed", total, total, ""}));
    for (std::size_t i = 1; i + 2 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].state, "uploading");
        EXPECT_LE(reports[i - 1].bytes_uploaded, reports[i].bytes_uploaded);
    }
    EXPECT_EQ(journal()["completed"], true);
    auto held = uploader().current_recordings({UNIT, "unit_local_20260910T185832079Z_ZZZZZZZZ"});
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.at(UNIT).files["rgb.mp4"]["sha256"], checksum(folder / "rgb.mp4"));
    EXPECT_EQ(held.at(UNIT).folder_id, result.folder_id);
}

TEST_F(DriveTest, TransientFailuresAreRetriedAndRepreparedOnce) {
    const std::string event = approve();
    fault({{"kind", "chunk"}, {"nth", 2}, {"status", 503}});  // one 503: retried in place
    fault({{"kind", "chunk"}, {"file", "frames.jsonl"}, {"count", 4}, {"status", 503}});  // four: re-prepare
    uploader().upload_recording(folder, event);
    EXPECT_EQ(chunk_ranges("rgb.mp4").size(), 4u);  // three chunks, one of them twice
    EXPECT_EQ(preparations(), 2);
    EXPECT_EQ(journal()["completed"], true);
}

TEST_F(DriveTest, ExpiredSessionMidFileResumesWithAFreshSession) {
    const std::string event = approve();
    fault({{"kind", "chunk"}, {"nth", 2}, {"action", "expire"}});
    uploader().upload_recording(folder, event);
    EXPECT_EQ(preparations(), 2);
    EXPECT_EQ(journal()["completed"], true);
}

TEST_F(DriveTest, SendingStartsFromTheOffsetDriveReports) {
    const std::string event = approve();
    fault({{"kind", "query"},
           {"file", "rgb.mp4"},
           {"action", "range"},
           {"range", "bytes=0-4194303"},
           {"fillFrom", (folder / "rgb.mp4").string()}});
    uploader().upload_recording(folder, event);
    EXPECT_EQ(chunk_ranges("rgb.mp4").front(), "bytes 4194304-12582911/20971520");
    EXPECT_EQ(journal()["completed"], true);
}

TEST_F(DriveTest, UnusableOffsetsAndStallsEndTheUpload) {
    const std::string event = approve();
    const std::string status_message =
        "Google Driveへの送信状況を確認できません。もう一度アップロードしてください。";
    const std::pair<nlohmann::json, std::string> cases[] = {
        {{{{"kind", "query"}, {"action", "range"}, {"range", "bytes=0-99999999"}}}, status_message},
        {{{{"kind", "query"}, {"action", "range"}, {"range", "bytes=5-10"}}}, status_message},
        {{{{"kind", "query"}, {"action", "range"}, {"range", "bytes=0-"}}}, status_message},
        {{{{"kind", "query"}, {"action", "range"}, {"range", "bytes=0-+5"}}}, status_message},
        // An index of 50,000 digits is refused like any other, without the parser's effort growing with it.
        {{{{"kind", "query"}, {"action", "range"}, {"range", "bytes=0-" + std::string(50000, '9')}}},
         status_message},
        {{{{"kind", "chunk"}, {"action", "stall"}, {"count", 4}}},
         "アップロードが進んでいません。インターネット接続を確認してください。"},
        // Right after a chunk, an offset going backwards: the second chunk is dropped (Drive holds 8 MiB) and
        // the query after it reports 4 MiB. Going on from there would even succeed.
        {{{{"kind", "chunk"}, {"file", "rgb.mp4"}, {"nth", 2}, {"action", "stall"}},
          {{"kind", "query"},
           {"file", "rgb.mp4"},
           {"nth", 3},
           {"action", "range"},
           {"range", "bytes=0-4194303"}}},
         status_message},
        // Right after a chunk, an offset beyond the bytes sent: 8 MiB sent, 16 MiB reported (and held).
        {{{{"kind", "query"},
           {"file", "rgb.mp4"},
           {"nth", 2},
           {"action", "range"},
           {"range", "bytes=0-16777215"},
           {"fillFrom", (folder / "rgb.mp4").string()}}},
         status_message},
    };
    for (const auto& [rules, message] : cases) {
        SCOPED_TRACE(rules.dump());
        service().control("clear-faults");
        service().control("expire-uploads");  // every case starts on fresh sessions
        for (const auto& rule : rules) fault(rule);
        expect_failure([&] { uploader().upload_recording(folder, event); }, message);
    }
}

TEST_F(DriveTest, RetriesWaitAQuarterThenHalfThenOneSecond) {
    const std::string event = approve();
    fault({{"kind", "chunk"}, {"count", 3}, {"status", 503}});
    uploader().upload_recording(folder, event);
    const auto attempts = chunks();
    ASSERT_GE(attempts.size(), 4u);
    // Each wait runs from the failing answer to the next attempt's arrival, so the time a busy machine
    // takes to send and answer a chunk is not counted in it.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < 4; ++i)
        gaps.push_back(attempts[i]["time"].get<double>() - attempts[i - 1]["answered"].get<double>());
    // Lower bounds only (a busy machine makes waits longer, never shorter), and the first wait clearly
    // shorter than the last.
    EXPECT_GE(gaps[0], 0.25);
    EXPECT_GE(gaps[1], 0.5);
    EXPECT_GE(gaps[2], 1.0);
    EXPECT_GE(gaps[2] - gaps[0], 0.4);
    EXPECT_EQ(preparations(), 1);  // three failed attempts are retried in place
}

TEST_F(DriveTest, ABusyAnswerThatNamesItsWaitIsHonoured) {
    const std::string event = approve();
    // Google says how long to wait: longer than the uploader's own first back-off of a quarter second.
    fault({{"kind", "chunk"}, {"count", 1}, {"status", 429}, {"headers", {{"Retry-After", "2"}}}});
    uploader().upload_recording(folder, event);
    const auto attempts = chunks();
    ASSERT_GE(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].value("status", 0), 429);
    EXPECT_GE(attempts[1]["time"].get<double>() - attempts[0]["time"].get<double>(), 2.0);
    EXPECT_EQ(preparations(), 1);
}

TEST_F(DriveTest, ALongRetryAfterStillEndsAtOnceWhenCancelled) {
    const std::string event = approve();
    fault({{"kind", "chunk"}, {"count", 0}, {"status", 503}, {"headers", {{"Retry-After", "3600"}}}});
    CancelEvent cancel;
    std::thread canceller([&] {
        while (chunks().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.set();
    });
    EXPECT_THROW(uploader().upload_recording(folder, event, {}, &cancel), ImportCancelled);
    canceller.join();
    EXPECT_EQ(chunks().size(), 1u);  // still waiting when the cancel came
}

TEST_F(DriveTest, ProgressMovesWhileAChunkTravels) {
    const std::string event = approve();
    // The first 8 MiB chunk crawls at 2 MiB/s: about four seconds inside one chunk.
    fault({{"kind", "chunk"}, {"file", "rgb.mp4"}, {"count", 1}, {"bytesPerSecond", 2 * MIB}});
    std::vector<UploadProgress> reports;
    uploader().upload_recording(folder, event, [&](const UploadProgress& p) { reports.push_back(p); });
    int inside = 0;
    std::uint64_t last = 0;
    for (const UploadProgress& p : reports) {
        if (p.state != "uploading") continue;
        EXPECT_GE(p.bytes_uploaded, last) << "progress never goes back";
        last = p.bytes_uploaded;
        // The bytes handed to the connection may all be buffered (by the kernel or a proxy on the way) long
        // before the crawling chunk is answered; reports that keep coming at its full size are still reports
        // while it travels. Only per-chunk reporting gives a single one here: the next chunk's start.
        if (p.file_name == "rgb.mp4" && p.bytes_uploaded > 0 && p.bytes_uploaded <= 8 * MIB) ++inside;
    }
    EXPECT_GE(inside, 2) << "reports while the first chunk was on its way";
}

TEST_F(DriveTest, TheStallCountRestartsWheneverTheOffsetMoves) {
    const std::string event = approve();
    // Three stalls on the first chunk, then progress, then three stalls on the second: never four in a row.
    fault({{"kind", "chunk"}, {"action", "stall"}, {"count", 3}});
    fault({{"kind", "chunk"}, {"action", "stall"}, {"nth", 5}, {"count", 3}});
    uploader().upload_recording(folder, event);
    EXPECT_EQ(chunk_ranges("rgb.mp4").size(), 9u);
    EXPECT_EQ(journal()["completed"], true);
}

TEST_F(DriveTest, OnlyA200Or201AnswerCompletesAFile) {
    const std::string event = approve();
    const std::string size = std::to_string(fs::file_size(folder / "imu.jsonl"));
    const std::string whole = "bytes=0-" + std::to_string(fs::file_size(folder / "imu.jsonl") - 1);
    // Every byte acknowledged with 308, by the chunk's answer and by the query after it, but never a
    // completion: the file is not counted as sent.
    fault({{"kind", "chunk"}, {"file", "imu.jsonl"}, {"status", 308}, {"headers", {{"Range", whole}}}});
    fault({{"kind", "query"}, {"file", "imu.jsonl"}, {"nth", 2}, {"action", "range"}, {"range", whole}});
    expect_failure([&] { uploader().upload_recording(folder, event); },
                   "アップロードの完了を確認できませんでした。もう一度アップロードしてください。");
    EXPECT_EQ(journal()["files"]["imu.jsonl"]["uploaded"], false);
    EXPECT_TRUE(service().requests({{"path", "/api/v1/drive-uploads/"}}).empty());
    // A 201 for the last chunk completes it like a 200.
    service().control("clear-faults");
    service().control("expire-uploads");
    fault({{"kind", "chunk"},
           {"file", "imu.jsonl"},
           {"status", 201},
           {"json", {{"id", "f"}}},
           {"process", true}});
    uploader().upload_recording(folder, event);
    EXPECT_EQ(journal()["completed"], true);
}

TEST_F(DriveTest, TheLocalFilesAreCheckedAgainBeforeTheServiceVerifies) {
    // Bytes overwritten in place (same size, so no read comes up short), at the first report of rgb.mp4 that
    // reaches `after`: a later file before it is sent, and the last 1 MiB of the file being sent while its
    // first chunk is acknowledged and the next ones are read (some of them ahead of their turn).
    const struct {
        const char* file;
        std::uint64_t after;
    } cases[] = {{"imu.jsonl", 0}, {"rgb.mp4", 8 * MIB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SetUp();  // every case from nothing: a reset service, the original files, no journal
        fs::remove_all(journals);
        const std::string event = approve();
        const fs::path path = folder / c.file;
        const std::string original = read_file(path);
        bool changed = false;
        auto change = [&](const UploadProgress& progress) {
            if (!changed && progress.state == "uploading" && progress.file_name == "rgb.mp4" &&
                progress.bytes_uploaded >= c.after) {
                std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
                out.seekp(static_cast<std::streamoff>(original.size() - MIB));
                out << filler(MIB, 42);
                changed = true;
            }
        };
        expect_failure([&] { uploader().upload_recording(folder, event, change); },
                       std::string("録画データが元のファイルと一致しません（") + c.file +
                           "）。管理者に確認してください。");
        EXPECT_TRUE(changed);
        EXPECT_TRUE(service().requests({{"path", "/api/v1/drive-uploads/"}}).empty());  // verify never asked
        EXPECT_EQ(journal()["completed"], false);
    }
}

TEST_F(DriveTest, AFileShortenedWhileItIsSentEndsTheUploadAtOnce) {
    // rgb.mp4 cut short at its first report: inside the first chunk (the read comes up short in the middle
    // of the request) or exactly at its end (the second chunk finds nothing). Either way the upload ends
    // with the changed-file message on that request, not after retries of it, and nothing is verified.
    for (const std::uint64_t cut : {4 * MIB + 3, 8 * MIB}) {
        SCOPED_TRACE(cut);
        SetUp();
        fs::remove_all(journals);
        const std::string event = approve();
        bool cut_done = false;
        auto shorten = [&](const UploadProgress& progress) {
            if (cut_done || progress.state != "uploading" || progress.file_name != "rgb.mp4") return;
            fs::resize_file(folder / "rgb.mp4", cut);
            cut_done = true;
        };
        expect_failure([&] { uploader().upload_recording(folder, event, shorten); },
                       "送信中に録画ファイルが変更されました。管理者に確認してください。");
        const auto ranges = chunk_ranges("rgb.mp4");
        EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()).size(), ranges.size())
            << "no chunk sent again";
        EXPECT_TRUE(service().requests({{"path", "/api/v1/drive-uploads/"}}).empty());
        EXPECT_EQ(journal()["completed"], false);
    }
}

TEST_F(DriveTest, HashesTheCallerCheckedStandOnlyForTheBytesTheyDescribe) {
    // The caller hashed the folder and matched it against the approval (check_approved_bytes); what happens
    // to the folder after that, before the upload starts. Sizes or names that no longer fit are refused
    // before anything is prepared or sent; bytes changed at the same size are sent, but caught by the local
    // re-check whether the file went whole (the digest of the acknowledged bytes) or from an offset Drive
    // already held (read again), so the service is never asked to verify them.
    const std::string changed_rgb =
        "録画データが元のファイルと一致しません（rgb.mp4）。管理者に確認してください。";
    const struct {
        const char* name;
        std::function<void(RecordingManifest&)> change;
        bool resume = false;  // Drive already holds the first 4 MiB of rgb.mp4, as sent before
        std::string message;  // empty: the upload completes
    } cases[] = {
        {"unchanged", [](RecordingManifest&) {}},
        {"unchanged, resumed", [](RecordingManifest&) {}, true},
        {"bytes changed at the same size",
         [&](RecordingManifest&) { write_file(folder / "rgb.mp4", filler(20 * MIB, 9)); }, false,
         changed_rgb},
        {"bytes changed at the same size, resumed",
         [&](RecordingManifest&) { write_file(folder / "rgb.mp4", filler(20 * MIB, 9)); }, true, changed_rgb},
        {"a file grew", [&](RecordingManifest&) { write_file(folder / "imu.jsonl", filler(MIB + 8, 3)); },
         false, QUEUE_CHANGED_MESSAGE},
        {"a file left out", [](RecordingManifest& m) { m.files.erase("imu.jsonl"); }, false,
         QUEUE_CHANGED_MESSAGE},
        {"another unit's hashes",
         [](RecordingManifest& m) { m.recording.unit_id = "unit_local_20260910T185832079Z_ZZZZZZZZ"; }, false,
         QUEUE_CHANGED_MESSAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // every case from nothing: a reset service, the original files, no journal
        fs::remove_all(journals);
        const std::string event = approve();
        RecordingManifest checked = recording_manifest(folder);
        if (c.resume) {
            fault({{"kind", "query"},
                   {"file", "rgb.mp4"},
                   {"action", "range"},
                   {"range", "bytes=0-4194303"},
                   {"fillFrom", (folder / "rgb.mp4").string()}});
        }
        c.change(checked);
        if (c.message.empty()) {
            uploader().upload_recording(folder, event, {}, nullptr, &checked);
            EXPECT_EQ(journal()["completed"], true);
            EXPECT_EQ(uploader().current_recordings({UNIT}).at(UNIT).files["rgb.mp4"]["sha256"],
                      checksum(folder / "rgb.mp4"));
            continue;
        }
        expect_failure([&] { uploader().upload_recording(folder, event, {}, nullptr, &checked); }, c.message);
        EXPECT_TRUE(service().requests({{"path", "/api/v1/drive-uploads/"}}).empty());  // verify never asked
        if (c.message == QUEUE_CHANGED_MESSAGE) {
            EXPECT_EQ(preparations(), 0);
            EXPECT_TRUE(chunks().empty());
        }
    }
}

TEST_F(DriveTest, AChunkDriveKeptOnlyInPartIsFollowedFromWhereDriveStands) {
    const std::string event = approve();
    // After the first chunk, Drive reports holding only its first 4 MiB: the next chunk starts there (not
    // where the chunk read ahead starts), and the digest of the acknowledged bytes still matches the file's.
    fault({{"kind", "query"},
           {"file", "rgb.mp4"},
           {"nth", 2},
           {"action", "range"},
           {"range", "bytes=0-4194303"}});
    uploader().upload_recording(folder, event);
    EXPECT_EQ(chunk_ranges("rgb.mp4"),
              (std::vector<std::string>{"bytes 0-8388607/20971520", "bytes 4194304-12582911/20971520",
                                        "bytes 12582912-20971519/20971520"}));
    EXPECT_EQ(journal()["completed"], true);
}

TEST_F(DriveTest, TheServicesVerificationMustNameThisUnitAndFolder) {
    const std::string event = approve();
    const std::string folder_id = uploader().upload_recording(folder, event).folder_id;
    const nlohmann::json answers[] = {
        {{"unitId", "unit_local_20260910T185900000Z_ZZZZZZZZ"}, {"folderId", folder_id}},
        {{"unitId", UNIT}, {"folderId", "fld_other"}},
        {{"unitId", UNIT}},
        {{"folderId", folder_id}},
        nlohmann::json::object(),
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.dump());
        service().control("clear-faults");
        fault({{"path", "/api/v1/drive-uploads/"}, {"status", 200}, {"json", answer}});
        expect_failure(
            [&] { uploader().upload_recording(folder, event); },
            "Google Driveに保存した録画を確認できませんでした。もう一度アップロードしてください。");
        EXPECT_EQ(journal()["completed"], false);
    }
}

TEST_F(DriveTest, TheDriveReaderRefusesEveryMalformedRowWhole) {
    const std::string hash(64, 'a');
    const nlohmann::json good = {{"unitId", UNIT},
                                 {"folderId", "fld_1"},
                                 {"filesSha256", hash},
                                 {"files", {{"rgb.mp4", {{"size", 5}, {"sha256", hash}, {"id", "f1"}}}}}};
    auto with = [&](const std::string& key, const nlohmann::json& value) {
        nlohmann::json row = good;
        row[key] = value;
        return row;
    };
    auto without = [&](const std::string& key) {
        nlohmann::json row = good;
        row.erase(key);
        return row;
    };
    auto with_entry = [&](const nlohmann::json& entry) { return with("files", {{"rgb.mp4", entry}}); };
    const nlohmann::json rows[] = {
        "row",
        with("unitId", "unit_local_20260910T185900000Z_ZZZZZZZZ"),  // not asked for
        without("unitId"),
        with("folderId", 7),
        without("folderId"),
        with("filesSha256", std::string(64, 'A')),
        without("filesSha256"),
        with("files", nlohmann::json::object()),
        with("files", nlohmann::json::array({good["files"]["rgb.mp4"]})),
        with_entry("entry"),
        with_entry({{"size", "5"}, {"sha256", hash}}),
        with_entry({{"size", true}, {"sha256", hash}}),
        with_entry({{"size", 5.0}, {"sha256", hash}}),
        with_entry({{"sha256", hash}}),
        with_entry({{"size", 5}, {"sha256", std::string(63, 'a')}}),
        with_entry({{"size", 5}}),
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dump());
        service().control("clear-faults");
        // One good row beside the bad one: the whole reading fails, nothing is half believed.
        fault(
            {{"path", "/api/v1/drive-recordings"}, {"status", 200}, {"json", {{"recordings", {good, row}}}}});
        expect_failure([&] { uploader().current_recordings({UNIT}); }, DRIVE_RECORDINGS_MESSAGE);
    }
    service().control("clear-faults");
    fault({{"path", "/api/v1/drive-recordings"}, {"status", 200}, {"json", {{"recordings", {good}}}}});
    const auto held = uploader().current_recordings({UNIT});
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.at(UNIT).folder_id, "fld_1");
    EXPECT_EQ(held.at(UNIT).files_sha256, hash);
}

TEST_F(DriveTest, AnInterruptedUploadResumesWithoutResendingFinishedFiles) {
    const std::string event = approve();
    fault({{"kind", "chunk"}, {"file", "imu.jsonl"}, {"status", 400}});
    expect_failure([&] { uploader().upload_recording(folder, event); },
                   "Google Driveへ送信できませんでした。もう一度アップロードしてください。");
    EXPECT_EQ(journal()["files"]["rgb.mp4"]["uploaded"], true);
    EXPECT_EQ(journal()["files"]["imu.jsonl"]["uploaded"], false);
    service().control("clear-log");
    uploader().upload_recording(folder, event);  // a fresh uploader, as after a restart
    EXPECT_TRUE(chunk_ranges("rgb.mp4").empty());
    EXPECT_TRUE(chunk_ranges("frames.jsonl").empty());
    EXPECT_FALSE(chunk_ranges("imu.jsonl").empty());
    EXPECT_EQ(journal()["completed"], true);
}

TEST_F(DriveTest, ChangedBytesAreRefusedAtTheJournalBeforeAnythingIsSent) {
    const std::string event = approve();
    fault({{"kind", "chunk"}, {"file", "imu.jsonl"}, {"status", 400}});
    expect_failure([&] { uploader().upload_recording(folder, event); },
                   "Google Driveへ送信できませんでした。もう一度アップロードしてください。");
    const std::string before = testing::read_file(journals / "local" / (UNIT + ".json"));
    write_file(folder / "frames.jsonl", filler(3 * MIB + 5, 9));
    service().control("clear-log");
    expect_failure([&] { uploader().upload_recording(folder, event); }, JOURNAL_CHANGED_MESSAGE);
    EXPECT_TRUE(chunks().empty());
    EXPECT_EQ(testing::read_file(journals / "local" / (UNIT + ".json")), before);
}

TEST_F(DriveTest, ADriveCopyThatDiffersFailsTheServicesVerification) {
    const std::string event = approve();
    fault({{"kind", "chunk"}, {"file", "rgb.mp4"}, {"action", "corrupt"}});
    expect_failure([&] { uploader().upload_recording(folder, event); }, VERIFY_UPLOAD_MESSAGE);
    EXPECT_EQ(journal()["completed"], false);
}

TEST_F(DriveTest, ASecondUploadWhileOneHoldsTheLockFailsAtOnce) {
    const std::string event = approve();
    fs::create_directories(journals / "local");
    auto held = import_lock(journals / "local");
    expect_failure([&] { uploader().upload_recording(folder, event); }, LOCK_BUSY_MESSAGE);
    EXPECT_TRUE(chunks().empty());
}

TEST_F(DriveTest, CancellationDuringBackOffEndsAtOnce) {
    const std::string event = approve();
    fault({{"kind", "chunk"}, {"count", 0}, {"status", 503}});
    CancelEvent cancel;
    std::thread canceller([&] {
        while (chunks().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancel.set();
    });
    EXPECT_THROW(uploader().upload_recording(folder, event, {}, &cancel), ImportCancelled);
    canceller.join();
    EXPECT_LT(chunks().size(), 4u);  // the fourth attempt was never made
}

TEST_F(DriveTest, CompletionAnsweredWith200Or201IsConfirmed) {
    const std::string event = approve();
    for (int status : {201, 200}) {
        service().control("drive-remove", {{"siteId", "local"}, {"unitId", UNIT}});
        service().control("upload-settings", {{"completionStatus", status}});
        service().control("clear-log");
        fs::remove_all(journals);
        auto result = uploader().upload_recording(folder, event);
        EXPECT_EQ(result.unit_id, UNIT);
        EXPECT_EQ(journal()["completed"], true);
        std::vector<long> finals;
        for (const auto& entry : chunks()) {
            if (entry.value("status", 0) != 308) finals.push_back(entry.value("status", 0));
        }
        EXPECT_EQ(finals, std::vector<long>(ORDER.size(), status)) << "one completing chunk per file";
    }
}

TEST_F(DriveTest, UploadsTravelOverHttp2) {
    uploader().upload_recording(folder, approve());
    const auto puts = service().requests({{"method", "PUT"}});
    ASSERT_FALSE(puts.empty());
    for (const auto& entry : puts) {
        EXPECT_EQ(entry.value("listener", ""), "h2");
        EXPECT_EQ(entry.value("http", ""), "2") << "libcurl negotiates HTTP/2 with Google's upload host";
    }
}

TEST_F(DriveTest, ASessionThatDiesOfAgeMidFileIsReplacedOnce) {
    const std::string event = approve();
    // Sessions live 4 s; the first two chunks of rgb.mp4 crawl at 3 MiB/s, so the second one outlives its
    // session.
    service().control("upload-settings", {{"lifetime", 4}});
    fault({{"kind", "chunk"}, {"file", "rgb.mp4"}, {"count", 2}, {"bytesPerSecond", 3 * MIB}});
    uploader().upload_recording(folder, event);
    EXPECT_EQ(preparations(), 2);
    EXPECT_EQ(journal()["completed"], true);
    bool expired = false;
    for (const auto& entry : chunks()) expired = expired || entry.value("status", 0) == 404;
    EXPECT_TRUE(expired);
    auto held = uploader().current_recordings({UNIT});
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.at(UNIT).files["rgb.mp4"]["sha256"], checksum(folder / "rgb.mp4"));
}

TEST_F(DriveTest, ASessionThatDiesOfAgeAgainEndsTheUpload) {
    const std::string event = approve();
    service().control("upload-settings", {{"lifetime", 2}});
    fault({{"kind", "chunk"}, {"file", "rgb.mp4"}, {"count", 0}, {"bytesPerSecond", 3 * MIB}});
    expect_failure([&] { uploader().upload_recording(folder, event); },
                   "Google Driveのアップロードセッションが失効しました。");
    EXPECT_EQ(preparations(), 2);
    EXPECT_EQ(journal()["completed"], false);
}

TEST_F(DriveTest, SoakWithUnpromptedBusyAnswersCompletes) {
    const std::string event = approve();
    // A quarter of Google's answers are 429/5xx with Retry-After, never more than three in a row.
    service().control("upload-settings",
                      {{"seed", 7}, {"unpromptedRate", 0.25}, {"unpromptedRun", 3}, {"retryAfter", 1}});
    DriveUploader small_chunks(SiteProfile{"local", "ローカル", service().https_origin()}, journals,
                               gateway(), trusting_client(), MIB);
    auto result = small_chunks.upload_recording(folder, event);
    EXPECT_EQ(result.unit_id, UNIT);
    EXPECT_EQ(preparations(), 1) << "every busy answer was retried in place";
    EXPECT_GT(service().control("upload-settings").at("unpromptedSent").get<int>(), 5);
    int busy = 0;
    for (const auto& entry : service().requests({{"method", "PUT"}})) {
        if (!entry.value("unprompted", false)) continue;
        ++busy;
        EXPECT_TRUE(entry.at("answerHeaders").contains("Retry-After"));
    }
    EXPECT_GT(busy, 5);
    auto held = uploader().current_recordings({UNIT});
    ASSERT_EQ(held.size(), 1u);
    for (const auto& name : ORDER)
        EXPECT_EQ(held.at(UNIT).files[name]["sha256"], checksum(folder / fs::u8path(name))) << name;
}

TEST_F(DriveTest, ApprovalEventIdMustLookLikeOne) {
    expect_failure([&] { uploader().upload_recording(folder, "apr_1"); },
                   "この録画の承認記録を確認できません。もう一度承認してください。");
}

TEST_F(DriveTest, DriveReaderChecksItsArguments) {
    EXPECT_TRUE(uploader().current_recordings({}).empty());
    EXPECT_TRUE(service().requests({{"path", "/api/v1/drive-recordings"}}).empty());
    expect_failure([&] { uploader().current_recordings({"unit_bad"}); },
                   "照合する録画情報を読み込めません。もう一度接続してください。");
}

TEST(SessionUrl, OnlyTheBuildsResumableUploadEndpoint) {
    ::setenv("MEROVANE_TEST_DRIVE_UPLOAD_HOST", "127.0.0.1:4443", 1);
    const std::pair<std::string, bool> cases[] = {
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&upload_id=abc", true},
        {"https://127.0.0.1:4443/upload/drive/v3/files?upload_id=abc&x=1&uploadType=resumable", true},
        {"http://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&upload_id=abc", false},
        {"https://evil.example/upload/drive/v3/files?uploadType=resumable&upload_id=abc", false},
        {"https://127.0.0.1:4443@evil/upload/drive/v3/files?uploadType=resumable&upload_id=abc", false},
        {"https://127.0.0.1:4443/upload/drive/v3/files/?uploadType=resumable&upload_id=abc", false},
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&upload_id=", false},
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&uploadType=resumable&upload_id=a",
         false},
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=media&upload_id=abc", false},
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&upload_id=abc#f", false},
        // Blanks, control characters and anything outside ASCII: never a URL the HTTP library would take.
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&upload_id=a c", false},
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&upload_id=abc ", false},
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&upload_id=a\tc", false},
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&upload_id=a\nc", false},
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&upload_id=a\x7f", false},
        {"https://127.0.0.1:4443/upload/drive/v3/files?uploadType=resumable&upload_id=\xe3\x81\x82", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(valid_session_url(url), expected) << url;
}

class ApprovalTest : public DriveTest {};

TEST_F(ApprovalTest, MalformedDetailsFailBeforeTheQuestion) {
    const nlohmann::json cases[] = {
        {{"siteAgreementCount", 2}}, {{"siteAgreementCount", true}}, {{"staffConsentCount", 0}}};
    for (const auto& settings : cases) {
        auto site = settings;
        site["siteId"] = "local";
        service().control("site", site);
        bool asked = false;
        expect_failure(
            [&] {
                approve_recording(folder, gateway(), [&](const ApprovalDetails&) { return asked = true; });
            },
            "承認内容を確認できませんでした。もう一度お試しください。");
        EXPECT_FALSE(asked);
    }
}

TEST_F(ApprovalTest, AQuestionGivenUpForACancelIsACancellationNotARefusal) {
    CancelEvent cancel;
    EXPECT_THROW(approve_recording(
                     folder, gateway(),
                     [&](const ApprovalDetails&) {
                         cancel.set();
                         return false;
                     },
                     &cancel),
                 ImportCancelled);
    // Declined without a cancel: the user's refusal, with its own message.
    expect_failure(
        [&] { approve_recording(folder, gateway(), [](const ApprovalDetails&) { return false; }); },
        "提供を承認しませんでした。録画は端末とPCに残っています。");
}

TEST_F(ApprovalTest, AnAlreadyCompleteApprovalIsReturnedWithoutAsking) {
    const std::string first = approve();
    bool asked = false;
    EXPECT_EQ(approve_recording(folder, gateway(), [&](const ApprovalDetails&) { return asked = true; }),
              first);
    EXPECT_FALSE(asked);
}

TEST_F(ApprovalTest, FilesChangedWhileTheQuestionIsOpenFailAfterTheServiceRecordedIt) {
    ApprovalDetails shown;
    expect_failure(
        [&] {
            approve_recording(folder, gateway(), [&](const ApprovalDetails& details) {
                shown = details;
                write_file(folder / "imu.jsonl", filler(MIB + 7, 42));
                return true;
            });
        },
        "承認後に録画の内容が変わりました。もう一度確認して承認してください。");
    EXPECT_EQ(shown.site_agreement_count, 1);
    EXPECT_FALSE(shown.statement.empty());
    EXPECT_EQ(shown.file_names.size(), 4u);
    // The next attempt asks anew, for the new bytes.
    bool asked = false;
    approve_recording(folder, gateway(), [&](const ApprovalDetails&) { return asked = true; });
    EXPECT_TRUE(asked);
    // Approved now: the same bytes are returned at once, even by a user who would decline.
    EXPECT_NO_THROW(approve_recording(folder, gateway(), [](const ApprovalDetails&) { return false; }));
}

}  // namespace
}  // namespace merovane
