// The HTTPS client against the local service: verification, no redirects, time-outs, cancellation, bodies
// sent exactly, answers kept whole, and concurrent use.
#include "service/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "build_variant.h"
#include "core/checksum.h"
#include "core/recording.h"
#include "service_fixture.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using testing::ServiceTest;

class HttpClientTest : public ServiceTest {
  protected:
    // Carries no token, so the service answers 401. In these tests a 401 therefore proves that the
    // request reached the service and its answer came back; a failed connection throws instead.
    HttpRequest session_check(const std::string& origin) {
        HttpRequest request;
        request.url = origin + "/api/v1/desktop-auth/session";
        request.headers = {{"Accept", "application/json"}};
        return request;
    }
};

TEST_F(HttpClientTest, TalksHttpsVerifiedAgainstTheGivenCa) {
    auto client = trusting_client();
    // These are keys of the service's ready record, not addresses. The certificate has to verify
    // under both of the origins they stand for.
    for (const char* origin : {"https_origin", "https_origin_localhost"}) {
        HttpResponse response = client->send(session_check(service().ready().at(origin)));
        EXPECT_EQ(response.status, 401) << origin;
        // HTTP header names have no case, so a lookup in lower case must work however the service
        // writes the name.
        EXPECT_EQ(response.header("content-type"), "application/json");
        EXPECT_EQ(nlohmann::json::parse(response.body).at("code"), "unauthorized");
    }
}

TEST_F(HttpClientTest, TheDefaultCaBundleFollowsTheTestVariableOnlyInATestBuild) {
    ::setenv("MEROVANE_TEST_CA_BUNDLE", service().ca_cert().c_str(), 1);
    // The variable is set only while the client is constructed and is gone before the first send,
    // so the bundle must be chosen in the constructor, and later tests don't inherit it.
    HttpClient client;
    ::unsetenv("MEROVANE_TEST_CA_BUNDLE");
    // With test endpoints built in, the variable's bundle is trusted and the call gets its 401. In
    // any other build the variable must have no effect, so the local certificate fails to verify.
    if (build::TEST_ENDPOINTS) {
        EXPECT_EQ(client.send(session_check(service().https_origin())).status, 401);
    } else {
        EXPECT_THROW(client.send(session_check(service().https_origin())), HttpTransportError);
    }
}

TEST_F(HttpClientTest, RefusesAServerCertificateOfAnotherCa) {
    service().control("tls", {{"ca", "rogue"}});
    EXPECT_THROW(trusting_client()->send(session_check(service().https_origin())), HttpTransportError);
    auto refused = requests_once(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].at("ca"), "rogue");
    EXPECT_TRUE(refused[0].contains("tlsError"));  // refused in the handshake: no request was sent
    // Nor does the system's trust store know the local authorities.
    service().control("tls", {{"ca", "trusted"}});
    // The server is back on its trusted certificate, so this refusal is due to the client's
    // options alone, which name no CA file.
    HttpClient system_store(HttpClient::Options{});
    EXPECT_THROW(system_store.send(session_check(service().https_origin())), HttpTransportError);
    // The log still holds the first refusal, so the wait is for two entries and the new one is at
    // index 1.
    refused = requests_once(2);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_TRUE(refused[1].contains("tlsError"));
}

TEST_F(HttpClientTest, ARedirectIsReturnedUnchangedNotFollowed) {
    // The target is a working path on the same service, so a client that followed the redirect
    // would get a 401 in place of the 302 and leave a second request in the log.
    const std::string elsewhere = service().https_origin() + "/api/v1/desktop-auth/session";
    fault({{"path", "/api/v1/drive-recordings"}, {"status", 302}, {"headers", {{"Location", elsewhere}}}});
    HttpRequest request;
    request.method = "POST";
    request.url = service().https_origin() + "/api/v1/drive-recordings";
    HttpResponse response = trusting_client()->send(request);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("Location"), elsewhere);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(service().requests().size(), 1u);
}

TEST_F(HttpClientTest, SendsBodiesExactlyAndNoneWhenThereIsNone) {
    auto client = trusting_client();
    // 14 bytes long, which is the number that both Content-Length and bodyBytes must show.
    const std::string body = R"({"unitIds":[]})";
    HttpRequest post;
    post.method = "POST";
    post.url = service().https_origin() + "/api/v1/drive-recordings";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = body;
    EXPECT_EQ(client->send(post).status, 401);
    // A new request, so that neither the body nor the content type of the first one can remain in
    // it.
    HttpRequest empty_post;
    empty_post.method = "POST";
    empty_post.url = post.url;
    EXPECT_EQ(client->send(empty_post).status, 401);
    HttpRequest remove = session_check(service().https_origin());
    remove.method = "DELETE";
    client->send(remove);

    auto log = service().requests();
    // The checks below go by index in the order of sending: the POST with a body, the POST without
    // one, then the DELETE.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].at("headers").at("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(log[0].at("headers").at("Content-Type"), "application/json");
    EXPECT_EQ(log[0].at("bodyBytes"), body.size());
    EXPECT_FALSE(log[0].at("headers").contains("Expect"));
    EXPECT_EQ(log[1].at("headers").at("Content-Length"), "0");  // a POST without a body says so
    // libcurl gives a POST a form content type of its own unless told otherwise; the client has to
    // suppress that when the caller named none.
    EXPECT_FALSE(log[1].at("headers").contains("Content-Type"));
    EXPECT_EQ(log[2].at("method"), "DELETE");
    EXPECT_FALSE(log[2].at("headers").contains("Content-Length"));
}

TEST_F(HttpClientTest, AnAnswerSlowerThanTheReadTimeOutIsATransportFailure) {
    // "pass" lets the real answer through, only 3 s late. The limit of 1 s runs out first; without
    // it the call would return an ordinary 401.
    fault({{"path", "/api/v1/desktop-auth/session"}, {"action", "pass"}, {"delay", 3}});
    HttpRequest request = session_check(service().https_origin());
    request.read_timeout = 1s;
    EXPECT_THROW(trusting_client()->send(request), HttpTransportError);
}

TEST_F(HttpClientTest, ADroppedConnectionOrNoListenerIsATransportFailure) {
    fault({{"path", "/api/v1/desktop-auth/session"}, {"action", "disconnect"}});
    EXPECT_THROW(trusting_client()->send(session_check(service().https_origin())), HttpTransportError);
    // Plain HTTP to loopback is allowed, so this call does try to connect, and it fails because
    // nothing listens on port 1.
    EXPECT_THROW(trusting_client()->send(session_check("http://127.0.0.1:1")), HttpTransportError);
}

TEST_F(HttpClientTest, PlainHttpGoesToLoopbackOnlyAndNeverThroughAProxy) {
    struct Environment {
        // Any no_proxy setting is removed as well, since it could exempt loopback or the other
        // hosts and the test would then pass without showing what the client does about proxies.
        Environment(const std::string& proxy) {
            ::setenv("http_proxy", proxy.c_str(), 1);
            ::unsetenv("no_proxy");
            ::unsetenv("NO_PROXY");
        }
        // Ends the proxy setting with the block, also when a check inside throws, so the second
        // block and later tests start without the first one's value.
        ~Environment() { ::unsetenv("http_proxy"); }
    };
    auto client = trusting_client();
    {
        // A proxy that cannot be reached: the loopback origin is spoken to directly all the same.
        Environment environment("http://127.0.0.1:1");
        // Nothing answers at the proxy's address, so a 401 can only have come straight from the
        // service.
        EXPECT_EQ(client->send(session_check(service().http_origin())).status, 401);
    }
    {
        // A proxy that would answer anything: plain HTTP to another host is refused before it is asked.
        Environment environment(service().http_origin());
        // The proxy here is the live service. A request handed to it would come back as a response
        // and not as an exception, so the throw shows that the client refused by itself.
        EXPECT_THROW(client->send(session_check("http://192.0.2.1:9")), HttpTransportError);
        EXPECT_THROW(client->send(session_check("http://example.com")), HttpTransportError);
    }
}

TEST_F(HttpClientTest, ACancelEventEndsAWaitingCall) {
    fault({{"path", "/api/v1/desktop-auth/session"}, {"action", "pass"}, {"delay", 10}});
    CancelEvent cancel;
    HttpRequest request = session_check(service().https_origin());
    request.cancel_event = &cancel;
    // Sets the event from a second thread after 300 ms, while send() is still waiting for an
    // answer that is 10 s away.
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancel.set();
    });
    const auto started = std::chrono::steady_clock::now();
    // The type matters: a cancelled call must throw ImportCancelled, not the HttpTransportError of
    // a broken connection, so that callers can tell a stop from a failure.
    EXPECT_THROW(trusting_client()->send(request), ImportCancelled);
    // Reached even if the check above fails, because EXPECT_THROW does not leave the test;
    // destroying a thread that was not joined would end the process.
    canceller.join();
    // The time is printed for the reader and not checked, so a slow machine cannot fail the test.
    std::cout << "cancelled after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       started)
                     .count()
              << " ms\n";
    // An event set beforehand stops the call before anything is sent.
    service().control("clear-log");
    // The event is still set from the first part. The log was cleared just before, so the count of
    // 0 below covers this call alone.
    EXPECT_THROW(trusting_client()->send(request), ImportCancelled);
    EXPECT_EQ(service().requests().size(), 0u);
}

TEST_F(HttpClientTest, AnAnswerOverTheSizeLimitIsRefused) {
    // The count of 0 keeps the rule for all four sends of this test, each of which is offered the
    // same 5000 bytes.
    fault({{"path", "/api/v1/desktop-auth/session"},
           {"status", 200},
           {"body", std::string(5000, 'x')},
           {"count", 0}});
    HttpClient small(HttpClient::Options{service().ca_cert(), 4096});
    EXPECT_THROW(small.send(session_check(service().https_origin())), HttpAnswerTooLarge);
    // A call may ask for less than its client's limit, never for more.
    HttpRequest request = session_check(service().https_origin());
    // The limit itself is allowed: 5000 bytes are refused at 4999 and accepted at 5000.
    request.max_response_bytes = 4999;
    EXPECT_THROW(trusting_client()->send(request), HttpAnswerTooLarge);
    request.max_response_bytes = 5000;
    EXPECT_EQ(trusting_client()->send(request).body.size(), 5000u);
    // The request now allows 1 MiB, but `small` was built with 4096, and the lower of the two
    // limits decides.
    request.max_response_bytes = 1 << 20;
    EXPECT_THROW(small.send(request), HttpAnswerTooLarge);
}

// A resumable upload session for `content` as the file "a.bin" of an approved unit.
std::string upload_session(HttpClient& client, const std::string& content) {
    const std::string unit = "unit_local_20260910T185832079Z_ABCDEFGH";
    const std::string token = testing::local_service().control("issue-token").at("token");
    const std::string digest = sha256_hex(content);
    const auto size = static_cast<std::int64_t>(content.size());
    // Grants the approval directly, without the two calls a desktop would make. It is bound to the
    // unit and to this one file, so the prepare request below must repeat the same path, size and
    // digest.
    auto approval = testing::local_service().control(
        "approve", {{"siteId", "local"},
                    {"unitId", unit},
                    {"filesSha256", unit_files_sha256(unit, FileDigests{{"a.bin", {size, digest}}})}});
    HttpRequest prepare;
    prepare.method = "POST";
    prepare.url = testing::local_service().https_origin() + "/api/v1/drive-uploads";
    prepare.headers = {{"Authorization", "Bearer " + token},
                       {"X-Merovane-Site-Id", "local"},
                       {"Content-Type", "application/json"}};
    const std::string body =
        nlohmann::json{{"unitId", unit},
                       {"filesSha256", approval.at("filesSha256")},
                       {"approvalEventId", approval.at("approvalEventId")},
                       {"files", {{{"path", "a.bin"}, {"bytes", size}, {"sha256", digest}}}}}
            .dump();
    prepare.body = body;
    HttpResponse prepared = client.send(prepare);
    // An ASSERT cannot be used in a function that returns a value. After another status, the body
    // printed here explains why the lookup of the upload URL then fails.
    EXPECT_EQ(prepared.status, 201) << prepared.body;
    return nlohmann::json::parse(prepared.body).at("files").at(0).at("uploadUrl");
}

TEST_F(HttpClientTest, ResumableUploadExchangeKeepsStatusAndRangeHeader) {
    // The uploader's pattern: PUT a chunk with Content-Range, read 308 and its Range.
    const std::string content(300000, 'r');
    auto client = trusting_client();
    const std::string upload_url = upload_session(*client, content);

    HttpRequest chunk;
    chunk.method = "PUT";
    chunk.url = upload_url;
    // The last position is inclusive: 0-299999 is 300000 bytes, the whole file in one chunk.
    chunk.headers = {{"Content-Range", "bytes 0-299999/300000"}};
    const std::string_view first(content.data(), 300000);
    chunk.body = first;
    // With "process" the service takes in the chunk, yet the client is told 308 and a Range up to
    // 262143, that is, that only the first 262144 bytes are held.
    fault(
        {{"kind", "chunk"}, {"status", 308}, {"process", true}, {"headers", {{"Range", "bytes=0-262143"}}}});
    HttpResponse incomplete = client->send(chunk);
    // HTTP also uses 308 for a permanent redirect. In a resumable upload it means "incomplete", so
    // it must reach the caller as an ordinary answer.
    EXPECT_EQ(incomplete.status, 308);
    EXPECT_EQ(incomplete.header("range"), "bytes=0-262143");

    HttpRequest query;
    query.method = "PUT";
    query.url = upload_url;
    // The star in place of a range sends no bytes and asks how much of the 300000 the session
    // holds.
    query.headers = {{"Content-Range", "bytes */300000"}};
    HttpResponse held = client->send(query);
    // The processed chunk completed the file; Drive answers a completed session 200 or 201.
    EXPECT_TRUE(held.status == 200 || held.status == 201) << held.status;
}

TEST_F(HttpClientTest, AStreamedBodyGoesOutWholeAndItsOwnFailurePassesUnchanged) {
    // Larger than libcurl's piece, of an odd length: the body arrives byte for byte with its Content-Length,
    // read once from its start; an exception of the stream ends the call as itself, and the client works on.
    std::string content(3 * 1024 * 1024 + 5, '\0');
    // i * 7 alone would repeat every 256 bytes. The slowly growing i / 4093 shifts the pattern, so
    // that a piece sent twice, left out or swapped changes the digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4093);
    auto client = trusting_client();
    const std::string upload_url = upload_session(*client, content);
    // A type the client cannot know, so catching it outside send() shows that the exception was
    // neither wrapped nor replaced.
    struct StreamBroke : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    std::size_t position = 0, restarts = 0, fail_after = content.size();
    HttpRequest put;
    put.method = "PUT";
    put.url = upload_url;
    put.headers = {{"Content-Range",
                    "bytes 0-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size())}};
    put.body_stream = HttpBodyStream{content.size(),
                                     [&](char* into, std::size_t room) {
                                         // On the good run fail_after equals the length, so one
                                         // more read after the last byte would throw as well: the
                                         // client has to stop at the size it was given.
                                         if (position >= fail_after) throw StreamBroke("disk gone");
                                         const std::size_t n = std::min(room, content.size() - position);
                                         std::memcpy(into, content.data() + position, n);
                                         position += n;
                                         return n;
                                     },
                                     [&] {
                                         // The second send starts with `position` somewhere in the
                                         // middle of the file, and only this callback rewinds it.
                                         // If the client did not call it before reading, the body
                                         // would begin at the wrong byte.
                                         position = 0;
                                         ++restarts;
                                     }};

    // Breaks the stream after 1 MiB of a little over 3, when part of the body has already been
    // read.
    fail_after = 1024 * 1024;
    EXPECT_THROW(client->send(put), StreamBroke);
    EXPECT_EQ(restarts, 1u);

    fail_after = content.size();
    restarts = 0;
    const HttpResponse done = client->send(put);
    EXPECT_TRUE(done.status == 200 || done.status == 201) << done.status << " " << done.body;
    EXPECT_EQ(restarts, 1u);
    EXPECT_EQ(position, content.size());
    const auto chunks = service().requests({{"method", "PUT"}, {"kind", "chunk"}});
    ASSERT_FALSE(chunks.empty());
    // The broken attempt may have left an entry too, so the headers are checked on the last one,
    // which belongs to the complete upload.
    const auto& last = chunks.back();
    EXPECT_EQ(last.at("headers").at("Content-Length"), std::to_string(content.size()));
    // For larger bodies libcurl may add "Expect: 100-continue" and hold the body back until the
    // server replies.
    EXPECT_FALSE(last.at("headers").contains("Expect"));
    // The size is known beforehand, so the body goes out with a Content-Length and not in chunked
    // encoding.
    EXPECT_FALSE(last.at("headers").contains("Transfer-Encoding"));
    EXPECT_FALSE(last.at("headers").contains("Content-Type"));
    const auto drive = service().control("drive", nlohmann::json::object()).at("recordings");
    ASSERT_EQ(drive.size(), 1u);
    // The digest is of what the service stored, so it covers the content and order of all 3145733
    // bytes, which the length alone would not.
    EXPECT_EQ(drive[0].at("allFiles").at("a.bin").at("sha256"), sha256_hex(content));
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
    auto client = trusting_client();
    const std::string token = service().control("issue-token").at("token");
    std::atomic<int> signed_in{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Each call has its own request; the client is the only object the threads use
                // together that they don't merely read or count in atomically.
                HttpRequest request = session_check(service().https_origin());
                request.headers.emplace_back("Authorization", "Bearer " + token);
                if (client->send(request).status == 200) ++signed_in;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 6 threads times 5 calls. One answer lost or given to the wrong caller would lower the count.
    EXPECT_EQ(signed_in.load(), 30);
    client->close();
    HttpRequest again = session_check(service().https_origin());
    // Sent without the token, so 401 is the normal answer here and shows that a new connection was
    // made or found.
    EXPECT_EQ(client->send(again).status, 401);  // still usable after close()
}

TEST_F(HttpClientTest, HttpsIsAvailable) {
    // libcurl can be built without TLS, and then every call to an https address would fail; this
    // names the cause directly.
    EXPECT_TRUE(HttpClient::supports_https());
}

}  // namespace
}  // namespace merovane
