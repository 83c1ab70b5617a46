// The site gateway against the local service: what each operation sends, its answers on success, and the
// message of every failure.
#include "service/gateway.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/checksum.h"
#include "service/service_call.h"
#include "service_fixture.h"

namespace merovane {
namespace {

using testing::expect_failure;
using testing::ServiceTest;

// The ids differ in their time part, so plain string order is EARLY_UNIT (2025), UNIT (18:58:32),
// OTHER_UNIT (18:59:00). Tests that pass them in another order can therefore see whether the
// gateway sorted them.
const std::string UNIT = "unit_local_20260910T185832079Z_ABCDEFGH";
const std::string OTHER_UNIT = "unit_local_20260910T185900000Z_ZZZZZZZZ";
const std::string EARLY_UNIT = "unit_local_20250101T000000000Z_AAAAAAAA";

// A recording's files as text, with the digests the service is told.
struct Recording {
    // The sizes, 11, 2 and 2 bytes, are written out again as numbers in the expected request
    // below, so a change of text here needs a change there.
    std::map<std::string, std::string> contents{
        {"rgb.mp4", "video bytes"}, {"metadata.json", "{}"}, {"a/b.jsonl", "x\n"}};
    FileDigests digests() const {
        FileDigests files;
        for (const auto& [path, bytes] : contents)
            files[path] = {static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)};
        return files;
    }
    // The unit id goes into this digest together with the files, so the value belongs to UNIT
    // alone and cannot be sent with another unit's id.
    std::string files_sha256() const { return unit_files_sha256(UNIT, digests()); }
};

class GatewayTest : public ServiceTest {
  protected:
    // The base class resets the service, so the token is issued after that call, into the state
    // the test will run against.
    void SetUp() override {
        ServiceTest::SetUp();
        token_ = service().control("issue-token").at("token");
    }
    // Each call builds a new gateway around the same client and token. Nothing can carry over from
    // one operation to the next except the ids that the test passes on itself.
    MerovaneGateway gateway() const {
        return MerovaneGateway(service().https_origin(), client_, token_, "local");
    }
    // The last logged request to `path`.
    nlohmann::json last_request(const std::string& path) const {
        // With no match this returns a null value, on which at() throws and fails the test; back()
        // on an empty array would be undefined behaviour.
        auto log = service().requests({{"path", path}});
        return log.empty() ? nlohmann::json() : log.back();
    }

    // Made while the fixture is constructed, before SetUp. Its request for the CA file starts the
    // service if no earlier test has done so.
    std::shared_ptr<HttpClient> client_ = trusting_client();
    std::string token_;
    Recording recording_;
};

TEST_F(GatewayTest, ApprovalUploadAndDriveListingEndToEnd) {
    // Drive already holds these bytes, so preparation reports every file complete and verification passes.
    nlohmann::json files;
    for (const auto& [path, bytes] : recording_.contents) files[path] = {{"text", bytes}};
    // Stored from the same text that the digests are computed from, so sizes and hashes agree with
    // what prepare_upload announces later.
    service().control("drive-put", {{"siteId", "local"}, {"unitId", UNIT}, {"files", files}});

    Json approval = gateway().create_approval(UNIT, recording_.files_sha256(), recording_.digests());
    ASSERT_EQ(approval.at("status"), "pending") << approval.dump();
    Json completed = gateway().complete_approval(approval.at("approvalId").get<std::string>());
    // The approval passes through two ids: approvalId names the pending request and is spent on
    // completing it, while the approvalEventId that comes back is what prepare_upload takes.
    const std::string event = completed.at("approvalEventId");
    EXPECT_TRUE(event.starts_with("apv_"));

    Json prepared = gateway().prepare_upload(UNIT, recording_.files_sha256(), recording_.digests(), event);
    ASSERT_EQ(prepared.at("files").size(), 3u);
    for (const auto& file : prepared.at("files")) EXPECT_EQ(file.at("complete"), true) << file.dump();
    Json verified = gateway().verify_upload(prepared.at("attemptId").get<std::string>());
    EXPECT_EQ(verified.at("unitId"), UNIT);
    EXPECT_EQ(verified.at("folderId"), prepared.at("folderId"));

    // Three units are asked for but only UNIT was put in Drive, so one row comes back; units that
    // Drive lacks are left out rather than reported as empty.
    Json rows = gateway().current_recordings({OTHER_UNIT, UNIT, EARLY_UNIT});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("unitId"), UNIT);
    EXPECT_EQ(rows[0].at("filesSha256"), recording_.files_sha256());
}

TEST_F(GatewayTest, EveryCallCarriesTokenSiteAndSortedFiles) {
    // Passed as OTHER, UNIT, EARLY; the body expected below holds them in ascending order.
    gateway().current_recordings({OTHER_UNIT, UNIT, EARLY_UNIT});
    auto listing = last_request("/api/v1/drive-recordings");
    EXPECT_EQ(listing.at("json"), (nlohmann::json{{"unitIds", {EARLY_UNIT, UNIT, OTHER_UNIT}}}));
    EXPECT_EQ(listing.at("headers").at("X-Merovane-Site-Id"), "local");
    EXPECT_EQ(listing.at("headers").at("Accept"), "application/json");
    EXPECT_EQ(listing.at("headers").at("Content-Type"), "application/json");
    EXPECT_EQ(listing.at("auth"), "bearer");
    // The log gives the token as its SHA-256, so the comparison hashes the fixture's token as
    // well.
    EXPECT_EQ(listing.at("tokenSha256"), sha256_hex(token_));

    Json approval = gateway().create_approval(UNIT, recording_.files_sha256(), recording_.digests());
    auto create = last_request("/api/v1/approval-requests");
    // The list is in path order, "a/b.jsonl", "metadata.json", "rgb.mp4", and JSON arrays compare
    // by position, so the same entries in another order would fail.
    const nlohmann::json expected_files = {
        {{"path", "a/b.jsonl"}, {"bytes", 2}, {"sha256", sha256_hex("x\n")}},
        {{"path", "metadata.json"}, {"bytes", 2}, {"sha256", sha256_hex("{}")}},
        {{"path", "rgb.mp4"}, {"bytes", 11}, {"sha256", sha256_hex("video bytes")}},
    };
    EXPECT_EQ(create.at("json"),
              (nlohmann::json{
                  {"unitId", UNIT}, {"filesSha256", recording_.files_sha256()}, {"files", expected_files}}));

    const std::string approval_id = approval.at("approvalId");
    gateway().complete_approval(approval_id);
    // The approval id travels in the path and not in a body, which is why the request has a length
    // of 0 and no content type.
    auto complete = last_request("/api/v1/approval-requests/" + approval_id + "/desktop-complete");
    EXPECT_EQ(complete.at("status"), 200);
    EXPECT_EQ(complete.at("headers").at("Content-Length"), "0");  // no body
    EXPECT_FALSE(complete.at("headers").contains("Content-Type"));
    EXPECT_EQ(complete.at("headers").at("X-Merovane-Site-Id"), "local");
}

// Each operation, called with arguments the service would accept, and the path it posts to.
struct OperationCase {
    const char* name;
    // Must equal the path that `call` requests, ids included, because the tests hang their fault
    // rule on it; with a mismatch the service itself would answer.
    const char* path;
    // Takes the gateway as an argument, so one table can be built first and each call run later,
    // after its fault is in place.
    std::function<void(const MerovaneGateway&)> call;
    const char* failure_message;
};

// The lambdas hold their own copy of the recording, so the table stays valid after the argument is
// gone. Ids such as "att_1" need not exist, since the tests that use this table inject the answer
// for each path.
std::vector<OperationCase> operations(const Recording& recording) {
    return {
        {"current_recordings", "/api/v1/drive-recordings",
         [](const MerovaneGateway& g) { g.current_recordings({UNIT}); }, DRIVE_RECORDINGS_MESSAGE},
        {"prepare_upload", "/api/v1/drive-uploads",
         [recording](const MerovaneGateway& g) {
             g.prepare_upload(UNIT, recording.files_sha256(), recording.digests(), "apv_x");
         },
         PREPARE_UPLOAD_MESSAGE},
        {"verify_upload", "/api/v1/drive-uploads/att_1/verify",
         [](const MerovaneGateway& g) { g.verify_upload("att_1"); }, VERIFY_UPLOAD_MESSAGE},
        {"create_approval", "/api/v1/approval-requests",
         [recording](const MerovaneGateway& g) {
             g.create_approval(UNIT, recording.files_sha256(), recording.digests());
         },
         CREATE_APPROVAL_MESSAGE},
        {"complete_approval", "/api/v1/approval-requests/apr_1/desktop-complete",
         [](const MerovaneGateway& g) { g.complete_approval("apr_1"); }, COMPLETE_APPROVAL_MESSAGE},
    };
}

TEST_F(GatewayTest, EveryFailureMapsToItsMessage) {
    // The table fixes an order of checks. A 401 means an expired session only if its body is empty
    // or JSON; with HTML it is an unreadable answer. A 200 must hold a JSON object, so an array is
    // unreadable too. A 409 whose code is another text, or the number 7, falls back to the
    // operation's own message. The nested body has MAX_DEPTH arrays inside one object, one level
    // more than the limit.
    struct Answer {
        const char* name;
        nlohmann::json rule;  // fault rule without its path
        const char* message;  // nullptr: the operation's own failure message
    } answers[] = {
        {"401 empty", {{"status", 401}}, SESSION_EXPIRED_MESSAGE},
        {"401 JSON", {{"status", 401}, {"json", {{"code", "unauthorized"}}}}, SESSION_EXPIRED_MESSAGE},
        {"401 HTML",
         {{"status", 401}, {"body", "<html>x</html>"}, {"headers", {{"Content-Type", "text/html"}}}},
         UNREADABLE_ANSWER_MESSAGE},
        {"500 JSON", {{"status", 500}, {"json", {{"code", "internal"}}}}, nullptr},
        {"503 empty", {{"status", 503}}, nullptr},
        {"302 empty", {{"status", 302}, {"headers", {{"Location", "https://example.invalid/"}}}}, nullptr},
        {"409 other code", {{"status", 409}, {"json", {{"code", "approval_not_valid"}}}}, nullptr},
        {"409 code not text", {{"status", 409}, {"json", {{"code", 7}}}}, nullptr},
        {"200 array", {{"status", 200}, {"json", nlohmann::json::array()}}, UNREADABLE_ANSWER_MESSAGE},
        {"200 not JSON", {{"status", 200}, {"body", "ok"}}, UNREADABLE_ANSWER_MESSAGE},
        // Stopped before parsing: an object just over the size limit, and one nested deeper than the reader
        // goes (its parsed copy would otherwise recurse through the worker's stack).
        {"200 over the size limit",
         {{"status", 200}, {"json", {{"pad", std::string(MAX_SERVICE_ANSWER_BYTES, 'x')}}}},
         UNREADABLE_ANSWER_MESSAGE},
        {"200 nested too deeply",
         {{"status", 200},
          {"body", "{\"a\":" + std::string(json_text::MAX_DEPTH, '[') +
                       std::string(json_text::MAX_DEPTH, ']') + "}"}},
         UNREADABLE_ANSWER_MESSAGE},
        {"disconnect", {{"action", "disconnect"}}, CONNECTION_MESSAGE},
    };
    // Every operation meets every answer, 5 times 13 cases, so the trace names both halves of the
    // pair that failed.
    for (const auto& operation : operations(recording_)) {
        for (const auto& answer : answers) {
            SCOPED_TRACE(std::string(operation.name) + " / " + answer.name);
            // Rules and log entries outlast a call. Without both clears, the rule of the previous
            // case could answer this one, and the count of requests below would include earlier
            // calls.
            service().control("clear-faults");
            service().control("clear-log");
            nlohmann::json rule = answer.rule;
            rule["path"] = operation.path;
            // A count of 0 keeps the rule in force for more than one request, so a retry would
            // meet the same answer and show up as a second log entry.
            rule["count"] = 0;
            fault(rule);
            expect_failure([&] { operation.call(gateway()); },
                           answer.message != nullptr ? answer.message : operation.failure_message);
            // Never retried, never redirected.
            EXPECT_EQ(service().requests().size(), 1u);
        }
    }
}

TEST_F(GatewayTest, AgreementsNotReadyHasItsOwnMessageOnlyForApprovals) {
    for (const auto& operation : operations(recording_)) {
        SCOPED_TRACE(operation.name);
        service().control("clear-faults");
        fault({{"path", operation.path}, {"status", 409}, {"json", {{"code", "agreements_not_ready"}}}});
        // Only the creation of an approval knows this code. complete_approval, though it also
        // concerns approvals, reports it as its ordinary failure.
        const bool mapped = std::string(operation.name) == "create_approval";
        expect_failure([&] { operation.call(gateway()); },
                       mapped ? AGREEMENTS_NOT_READY_MESSAGE : operation.failure_message);
    }
    // And from the service's own refusal, not only from an injected answer.
    service().control("clear-faults");
    // Here no fault is set: the site itself is marked as not ready, and the refusal comes from the
    // service's own check.
    service().control("site", {{"siteId", "local"}, {"agreementsReady", false}});
    expect_failure([&] { gateway().create_approval(UNIT, recording_.files_sha256(), recording_.digests()); },
                   AGREEMENTS_NOT_READY_MESSAGE);
}

TEST_F(GatewayTest, TheServicesOwnRefusalsMapToTheOperationMessages) {
    // These ids were not issued by the service, while the token and the site are good, so the
    // refusal concerns the id and must give the operation's message.
    expect_failure([&] { gateway().verify_upload("att_unknown"); }, VERIFY_UPLOAD_MESSAGE);
    expect_failure([&] { gateway().complete_approval("apr_unknown"); }, COMPLETE_APPROVAL_MESSAGE);
    expect_failure(
        [&] { gateway().prepare_upload(UNIT, recording_.files_sha256(), recording_.digests(), "apv_none"); },
        PREPARE_UPLOAD_MESSAGE);
    // Comes last because the fixture keeps sending the same token: the calls above need it alive,
    // or they would report an expired session instead.
    service().control("expire-tokens");
    expect_failure([&] { gateway().current_recordings({UNIT}); }, SESSION_EXPIRED_MESSAGE);
}

TEST_F(GatewayTest, AListingWithoutARecordingsArrayIsRefused) {
    // The three bodies are an object without the key, one with an object under it, and one with
    // null. All are readable JSON objects, so the listing's own message is expected and not the
    // one for unreadable answers.
    for (const nlohmann::json& body :
         {nlohmann::json::object(), nlohmann::json{{"recordings", {{"unitId", UNIT}}}},
          nlohmann::json{{"recordings", nullptr}}}) {
        service().control("clear-faults");
        fault({{"path", "/api/v1/drive-recordings"}, {"status", 200}, {"json", body}});
        expect_failure([&] { gateway().current_recordings({UNIT}); }, DRIVE_RECORDINGS_MESSAGE);
    }
    // An empty array is a valid answer: Drive holds none of them.
    service().control("clear-faults");
    // With the faults cleared the service answers for itself, and the reset before the test left
    // its Drive without this unit.
    EXPECT_EQ(gateway().current_recordings({UNIT}), Json::array());
}

TEST_F(GatewayTest, AServerOfAnotherCaIsNoConnection) {
    // Changes the authority behind the server's certificate while client_ still trusts the first
    // one, so the handshake must fail on the client's side.
    service().control("tls", {{"ca", "rogue"}});
    expect_failure([&] { gateway().current_recordings({UNIT}); }, CONNECTION_MESSAGE);
    auto log = requests_once(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].contains("tlsError"));  // refused in the handshake: nothing was sent
}

TEST_F(GatewayTest, ServiceFileListIsSortedByCodePoint) {
    // "Z" is 0x5A, "a" 0x61, "b" 0x62, and "é" starts with 0xC3 in UTF-8, where byte order equals
    // code point order. A sort that ignores case would put "Z" after "b".
    FileDigests files{{"b", {1, "h1"}}, {"a/z", {2, "h2"}}, {"é", {3, "h3"}}, {"Z", {4, "h4"}}};
    Json list = service_file_list(files);
    std::vector<std::string> paths;
    for (const auto& entry : list) paths.push_back(entry.at("path"));
    EXPECT_EQ(paths, (std::vector<std::string>{"Z", "a/z", "b", "é"}));
    // The text also fixes the order of the keys: path, bytes, sha256. A plain nlohmann::json
    // object sorts its keys and would write bytes first.
    EXPECT_EQ(list[0].dump(), R"({"path":"Z","bytes":4,"sha256":"h4"})");
}

}  // namespace
}  // namespace merovane
