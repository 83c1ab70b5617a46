// Sign-in, session check and sign-out against the local service, with a test browser that follows the
// authorization URL the way a real one does and then opens the loopback callback.
#include "service/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "build_variant.h"
#include "core/checksum.h"
#include "platform/tcp.h"
#include "service/api_origin.h"
#include "service/callback_listener.h"
#include "service_fixture.h"
#include "support/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::expect_failure;
using testing::ServiceTest;
using testing::TempDir;

// Follows the authorization page's redirect on a thread of its own (the opener must return before the
// program serves the callback), first visiting the given stray paths on the callback's host (a path starting
// with "&" is added to the callback URL instead).
class TestBrowser {
  public:
    explicit TestBrowser(std::shared_ptr<HttpClient> client, std::vector<std::string> stray_paths = {})
        : client_(std::move(client)), stray_paths_(std::move(stray_paths)) {}
    // The thread uses this object, and destroying a std::thread that is still joinable ends the
    // program, so it is joined first.
    ~TestBrowser() { wait(); }

    // The opener keeps a pointer to this browser, which must therefore outlive it. It serves one
    // sign-in: starting a second thread while the first is still joinable would end the program.
    BrowserOpener opener() {
        return [this](const std::string& url) {
            opened_url_ = url;
            thread_ = std::thread([this, url] { follow(url); });
            return true;
        };
    }
    // Call this before reading visits_ or callback_answer_, which the browser thread writes. It
    // does nothing when the opener never ran or the thread is already joined.
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

    // Stays empty when the sign-in fails before the browser is asked to open anything.
    std::string opened_url_;
    std::vector<std::pair<std::string, long>> visits_;  // (URL, status) in order
    std::optional<HttpResponse> callback_answer_;

  private:
    // Logs the status of one request and hands the whole answer to `keep` if given. A failed
    // connection throws before anything is logged here; follow() then records it.
    long visit(const std::string& url, HttpResponse* keep = nullptr) {
        HttpRequest request;
        request.url = url;
        request.read_timeout = 10s;
        HttpResponse response = client_->send(request);
        visits_.emplace_back(url, response.status);
        if (keep != nullptr) *keep = response;
        return response.status;
    }

    // Runs on the browser thread, where an escaping exception would end the whole test program, so
    // errors become an entry in visits_ with status 0.
    void follow(const std::string& url) {
        try {
            HttpResponse page;
            // The redirect must reach this code unfollowed, because the stray visits have to come
            // before the callback.
            if (visit(url, &page) != 302) return;
            const std::string location = page.header("Location").value_or("");
            const std::string host = location.substr(0, location.find("/callback"));
            for (const auto& path : stray_paths_)
                visit(path.starts_with("&") ? location + path : host + path);
            // Copied to the member only after the visit succeeded, so an empty callback_answer_
            // means that no answer came.
            HttpResponse answer;
            visit(location, &answer);
            callback_answer_ = answer;
        } catch (const std::exception& error) {
            visits_.emplace_back(std::string("error: ") + error.what(), 0);
        }
    }

    std::shared_ptr<HttpClient> client_;
    std::vector<std::string> stray_paths_;
    std::thread thread_;
};

class AccountTest : public ServiceTest {
  protected:
    // A test build reaches the local service over HTTPS; any other build only over its plain HTTP listener.
    static std::string origin() {
        return build::TEST_ENDPOINTS ? service().https_origin() : service().http_origin();
    }
    // Each call builds a new account over the same token file, so a session passes from one call
    // to the next through that file.
    MerovaneAccount account(std::optional<std::string> origin_text = std::nullopt) {
        return MerovaneAccount(origin_text.value_or(origin()), client_, SessionStore(token_path()));
    }
    fs::path token_path() const { return dir_ / "settings" / "session.token"; }
    void store_token(const std::string& token) { SessionStore(token_path()).save(token); }

    // Asks the service for its own log of requests, so the tests judge what arrived and not what
    // the program meant to send.
    nlohmann::json posts_to(const std::string& path) {
        return service().requests({{"method", "POST"}, {"path", path}});
    }

    TempDir dir_;
    // The account and the test browser share this client, so both accept the local service's
    // certificate.
    std::shared_ptr<HttpClient> client_ = trusting_client();
};

TEST_F(AccountTest, BrowserSignInStoresTheTokenOwnerOnlyAndReturnsTheAccount) {
    service().control(
        "account", {{"sites", {{{"id", "site-a"}, {"name", "事業所A"}}, {{"id", "site-b"}, {"name", "B"}}}},
                    {"phoneLast4", "5678"}});
    TestBrowser browser(client_);
    LoginResult result = account().login(browser.opener());
    // login() may return before the browser thread has stored the callback's answer, so the thread
    // is joined before that answer is read.
    browser.wait();

    EXPECT_TRUE(browser.opened_url_.starts_with(origin() + "/desktop-auth/authorize?"))
        << browser.opened_url_;
    ASSERT_TRUE(browser.callback_answer_);
    EXPECT_EQ(browser.callback_answer_->status, 200);
    EXPECT_EQ(browser.callback_answer_->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(browser.callback_answer_->body, CALLBACK_PAGE);

    EXPECT_EQ(result.token.size(), 47u);
    EXPECT_EQ(result.sites, (std::vector<AccountSite>{{"site-a", "事業所A"}, {"site-b", "B"}}));
    EXPECT_EQ(result.phone_last4, "5678");
    // The file holds the bare token, with no newline or wrapping.
    EXPECT_EQ(testing::read_file(token_path()), result.token);
    struct stat info {};
    ASSERT_EQ(::stat(token_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // What went over the wire: exactly the three start members, and the verifier that matches the challenge.
    auto start = posts_to("/api/v1/desktop-auth/start");
    ASSERT_EQ(start.size(), 1u);
    const auto& sent = start[0].at("json");
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(std::string(sent.at("redirectUri")).starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(std::string(sent.at("redirectUri")).ends_with("/callback"));
    // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits a
    // character, rounded up.
    EXPECT_EQ(std::string(sent.at("codeChallenge")).size(), 43u);
    EXPECT_EQ(std::string(sent.at("clientState")).size(), 43u);
    EXPECT_EQ(start[0].at("headers").at("Accept"), "application/json");
    EXPECT_EQ(start[0].at("headers").at("Content-Type"), "application/json");
    // No session exists yet, so the start request must carry no token.
    EXPECT_EQ(start[0].at("auth"), "none");
    EXPECT_EQ(posts_to("/api/v1/desktop-auth/token").at(0).at("status"), 200);

    // A new account object has to find the session through the stored token and ask the service
    // for the sites again.
    auto current = account().current();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->token, result.token);
    EXPECT_EQ(current->sites, result.sites);
    EXPECT_EQ(current->phone_last4, "5678");
    auto checks = service().requests({{"method", "GET"}, {"path", "/api/v1/desktop-auth/session"}});
    // The service logs a token's digest, so the comparison is made on digests.
    EXPECT_EQ(checks.at(0).at("tokenSha256"), sha256_hex(result.token));
}

TEST_F(AccountTest, StrayRequestsGet404AndTheLoginKeepsWaiting) {
    service().control("account", {{"phoneLast4", nullptr}});
    // The first path goes to the callback's host. The second is added to the real callback URL, so
    // even a request with the right code and state is refused when it carries an extra parameter.
    TestBrowser browser(client_, {"/favicon.ico", "&extra=1"});
    LoginResult result = account().login(browser.opener());
    browser.wait();
    ASSERT_EQ(browser.visits_.size(), 4u);
    EXPECT_EQ(browser.visits_[0].second, 302);  // the authorization page
    EXPECT_EQ(browser.visits_[1].second, 404);  // /favicon.ico
    EXPECT_EQ(browser.visits_[2].second, 404);  // the callback with an extra parameter
    EXPECT_EQ(browser.visits_[3].second, 200);  // the real callback, which ends the wait
    // A null phoneLast4 from the service becomes an empty optional, not a failure.
    EXPECT_EQ(result.phone_last4, std::nullopt);
    EXPECT_EQ(SessionStore(token_path()).load(), result.token);
}

TEST_F(AccountTest, AnEmptyCodeFailsWithoutCallingTheTokenEndpoint) {
    for (const nlohmann::json& forged : {nlohmann::json{{"code", ""}}}) {
        service().control("reset");
        // Makes the service send the browser back with an empty code.
        service().control("signin", forged);
        TestBrowser browser(client_);
        expect_failure([&] { account().login(browser.opener()); }, CALLBACK_MESSAGE);
        browser.wait();
        // The sign-in ends at the callback: no exchange is tried and no token file appears.
        EXPECT_EQ(posts_to("/api/v1/desktop-auth/token").size(), 0u) << forged;
        EXPECT_FALSE(fs::exists(token_path()));
    }
}

TEST_F(AccountTest, ACallbackWithAnotherStateGetsAnErrorPageAndTheLoginWaitsOn) {
    // Whoever reaches the port first with some other state cannot end the sign-in: the browser's real return
    // may still come. Here it never does, so the user cancels.
    for (const nlohmann::json& forged :
         {nlohmann::json{{"state", "forged"}}, nlohmann::json{{"state", ""}}}) {
        service().control("reset");
        service().control("signin", forged);
        TestBrowser browser(client_);
        CancelEvent cancel;
        std::thread stopper;
        auto open = browser.opener();
        // The wrapper first lets the browser start and only then starts the stopper, which would
        // otherwise find no thread to wait for. The stopper cancels after the browser has its
        // answer, so the error page is delivered before the wait ends.
        auto opener = [&](const std::string& url) {
            const bool opened = open(url);
            stopper = std::thread([&] {
                browser.wait();
                cancel.set();
            });
            return opened;
        };
        EXPECT_THROW(account().login(opener, &cancel), ImportCancelled);
        // Joining the stopper also means the browser thread has finished, so its answer can be
        // read.
        stopper.join();
        ASSERT_TRUE(browser.callback_answer_) << forged;
        EXPECT_EQ(browser.callback_answer_->status, 400) << forged;
        EXPECT_EQ(posts_to("/api/v1/desktop-auth/token").size(), 0u) << forged;
        EXPECT_FALSE(fs::exists(token_path()));
    }
}

TEST_F(AccountTest, CancellingEndsTheWaitAndSavesNothing) {
    // An earlier session must survive a cancelled sign-in; the last check reads this token back.
    store_token(std::string(40, 'o'));
    CancelEvent cancel;
    std::string opened;
    auto opener = [&](const std::string& url) {
        opened = url;  // the browser never comes back
        return true;
    };
    // Written by the canceller before it sets the event and read only after the join, so the two
    // threads do not race.
    std::chrono::steady_clock::time_point set_at;
    std::thread canceller([&] {
        std::this_thread::sleep_for(500ms);
        set_at = std::chrono::steady_clock::now();
        cancel.set();
    });
    EXPECT_THROW(account().login(opener, &cancel), ImportCancelled);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    // The delay is printed for the reader and not asserted.
    std::cout << "login ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(ended - set_at).count()
              << " ms after the cancel event was set\n";
    EXPECT_FALSE(opened.empty());
    EXPECT_EQ(SessionStore(token_path()).load(), std::string(40, 'o'));
}

// The rows follow the sign-in in order: start request, browser, code exchange, token, site list. A
// token of 31 characters counts as a failed exchange, while 4097 characters or a blank count as an
// invalid token; the one with the blank has 41 characters, so its length is not the reason.
TEST_F(AccountTest, RefusedStepsFailWithTheirMessageAndKeepTheEarlierToken) {
    struct Case {
        const char* name;
        nlohmann::json account;  // the `account` verb's arguments, or null
        nlohmann::json rule;     // a fault rule, or null
        bool opens;              // what the browser opener answers
        const char* message;
    } cases[] = {
        {"start refused",
         nullptr,
         {{"path", "/api/v1/desktop-auth/start"}, {"status", 500}},
         true,
         LOGIN_START_MESSAGE},
        {"start without URL",
         nullptr,
         {{"path", "/api/v1/desktop-auth/start"}, {"status", 201}, {"json", {{"authorizationUrl", 7}}}},
         true,
         LOGIN_START_MESSAGE},
        {"start unreadable",
         nullptr,
         {{"path", "/api/v1/desktop-auth/start"}, {"status", 201}, {"body", "<html></html>"}},
         true,
         UNREADABLE_ANSWER_MESSAGE},
        {"start unreachable",
         nullptr,
         {{"path", "/api/v1/desktop-auth/start"}, {"action", "disconnect"}},
         true,
         CONNECTION_MESSAGE},
        {"browser not opened", nullptr, nullptr, false, BROWSER_MESSAGE},
        {"exchange refused",
         nullptr,
         {{"path", "/api/v1/desktop-auth/token"}, {"status", 400}, {"json", {{"code", "invalid_grant"}}}},
         true,
         LOGIN_COMPLETE_MESSAGE},
        {"token of 31 characters",
         {{"sessionToken", std::string(31, 't')}},
         nullptr,
         true,
         LOGIN_COMPLETE_MESSAGE},
        {"token of 4097 characters",
         {{"sessionToken", std::string(4097, 't')}},
         nullptr,
         true,
         TOKEN_INVALID_MESSAGE},
        {"token with a blank",
         {{"sessionToken", std::string(20, 't') + " " + std::string(20, 't')}},
         nullptr,
         true,
         TOKEN_INVALID_MESSAGE},
        {"no sites", {{"sites", nlohmann::json::array()}}, nullptr, true, NO_SITES_MESSAGE},
        {"sites not a list", {{"sites", {{"id", "local"}}}}, nullptr, true, NO_SITES_MESSAGE},
        {"site without a name", {{"sites", {{{"id", "local"}}}}}, nullptr, true, SITE_ENTRY_MESSAGE},
        {"site with an empty id",
         {{"sites", {{{"id", ""}, {"name", "x"}}}}},
         nullptr,
         true,
         SITE_ENTRY_MESSAGE},
    };
    const std::string earlier(40, 'e');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().control("reset");
        // Each row starts with an earlier session on disk, so a failure that overwrote or deleted
        // it would show.
        store_token(earlier);
        if (!c.account.is_null()) service().control("account", c.account);
        if (!c.rule.is_null()) fault(c.rule);
        TestBrowser browser(client_);
        BrowserOpener follow = browser.opener();
        // When `opens` is false the && never calls follow, so no browser thread starts and wait()
        // returns at once.
        BrowserOpener opener = [&](const std::string& url) { return c.opens && follow(url); };
        expect_failure([&] { account().login(opener); }, c.message);
        browser.wait();
        EXPECT_EQ(testing::read_file(token_path()), earlier);
        // Nothing may stand beside the token file, so a failed sign-in leaves no temporary file
        // behind.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(token_path().parent_path())) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::set<std::string>{"session.token"});
        // Whatever failed, the loopback listener is closed.
        auto start = posts_to("/api/v1/desktop-auth/start");
        // The port is known only from a logged start request with a JSON object, so the check is
        // skipped where there is none.
        if (!start.empty() && start[0].contains("json") && start[0].at("json").is_object()) {
            const std::string redirect = start[0].at("json").at("redirectUri");
            const int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
            EXPECT_THROW(platform::TcpConnection::connect("127.0.0.1", static_cast<std::uint16_t>(port), 2s),
                         std::system_error);
        }
    }
}

TEST_F(AccountTest, SignInRefusesAServerOfAnotherCa) {
    if (!build::TEST_ENDPOINTS) GTEST_SKIP() << "only a test build reaches the local service over HTTPS";
    // The service now presents a certificate from an authority the client does not trust.
    service().control("tls", {{"ca", "rogue"}});
    TestBrowser browser(client_);
    expect_failure([&] { account().login(browser.opener()); }, CONNECTION_MESSAGE);
    // The start request already fails, so the user is never sent to a browser page.
    EXPECT_TRUE(browser.opened_url_.empty());
    EXPECT_FALSE(fs::exists(token_path()));
}

TEST_F(AccountTest, CurrentWithoutATokenAsksNobody) {
    EXPECT_EQ(account().current(), std::nullopt);
    // Without a stored token the answer is known locally, and no request is sent.
    EXPECT_EQ(service().requests().size(), 0u);
}

TEST_F(AccountTest, CurrentAnswered401SignsOutAndDeletesTheToken) {
    store_token(service().control("issue-token").at("token"));
    // The stored token is well formed and was really issued; only the service's view of it
    // changes.
    service().control("expire-tokens");
    EXPECT_EQ(account().current(), std::nullopt);
    EXPECT_FALSE(fs::exists(token_path()));
}

TEST_F(AccountTest, CurrentFailuresKeepTheToken) {
    // Only a readable 401 signs the user out. The 401 with an HTML page may come from something
    // other than the service, so it is an error and the token stays. The 302 is reported as a
    // failed check and not followed.
    struct Case {
        nlohmann::json rule;
        const char* message;
    } cases[] = {
        {{{"status", 500}}, SESSION_CHECK_MESSAGE},
        {{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}}, SESSION_CHECK_MESSAGE},
        {{{"status", 401}, {"body", "<html>x</html>"}, {"headers", {{"Content-Type", "text/html"}}}},
         UNREADABLE_ANSWER_MESSAGE},
        {{{"status", 200}, {"json", {{"sites", nlohmann::json::array()}}}}, NO_SITES_MESSAGE},
        {{{"action", "disconnect"}}, CONNECTION_MESSAGE},
    };
    const std::string token = service().control("issue-token").at("token");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.dump());
        // A rule left from the previous row could otherwise answer this row's request.
        service().control("clear-faults");
        nlohmann::json rule = c.rule;
        rule["method"] = "GET";
        rule["path"] = "/api/v1/desktop-auth/session";
        fault(rule);
        store_token(token);
        // The failure must be thrown, not returned as an empty optional, which would read as
        // signed out.
        expect_failure([&] { account().current(); }, c.message);
        EXPECT_EQ(testing::read_file(token_path()), token);
    }
}

TEST_F(AccountTest, LogoutEndsTheSessionAndDeletesTheToken) {
    const std::string token = service().control("issue-token").at("token");
    store_token(token);
    account().logout();
    EXPECT_FALSE(fs::exists(token_path()));
    auto deletes = service().requests({{"method", "DELETE"}});
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].at("tokenSha256"), sha256_hex(token));
    // The service no longer knows the token.
    store_token(token);
    // The token is well formed but its session has ended, so the service's refusal gives an empty
    // result.
    EXPECT_EQ(account().current(), std::nullopt);

    // Signed out already: nothing is sent.
    service().control("clear-log");
    // The current() call above met a 401 and so deleted the token again; this logout finds none.
    account().logout();
    EXPECT_EQ(service().requests().size(), 0u);
}

TEST_F(AccountTest, LogoutIgnoresTheStatusAndReportsNoConnectionAfterDeleting) {
    store_token(std::string(40, 'x'));
    fault({{"method", "DELETE"}, {"status", 500}, {"body", "<html>oops</html>"}});
    // A 500 with an unreadable body must not throw: any answer at all is enough for logout.
    account().logout();
    EXPECT_FALSE(fs::exists(token_path()));

    store_token(std::string(40, 'x'));
    // Here no answer comes. The failure is reported, yet the token is deleted all the same, so the
    // user is signed out on this computer.
    expect_failure([&] { account("http://127.0.0.1:1").logout(); }, CONNECTION_MESSAGE);
    EXPECT_FALSE(fs::exists(token_path()));
}

TEST_F(AccountTest, GatewayNeedsASignedInUser) {
    const SiteProfile profile{"site-a", "A", origin()};
    // No token is stored yet, so no gateway can be made.
    expect_failure([&] { account().gateway(profile); }, SIGNED_OUT_MESSAGE);
    store_token(std::string(40, 'g'));
    MerovaneGateway gateway = account().gateway(profile);
    EXPECT_EQ(gateway.token(), std::string(40, 'g'));
    EXPECT_EQ(gateway.site_id(), "site-a");
    EXPECT_EQ(gateway.api_origin(), origin());
    // The gateway uses the very same client object, not one of its own.
    EXPECT_EQ(gateway.session(), client_);
}

TEST_F(AccountTest, RefusedOriginsAreRefusedBeforeAnything) {
    for (const char* text : {"http://127.0.0.1:8000/path", "http://127.0.0.1:0", "http://127.0.0.1:70000"}) {
        // The constructor itself refuses the origin, before any method is called. A path, port 0
        // and a port above 65535 each count as invalid.
        expect_failure([&] { account(text); }, ORIGIN_MESSAGE);
    }
    // A single trailing slash is accepted and dropped.
    EXPECT_EQ(account(service().http_origin() + "/").api_origin(), service().http_origin());
}

}  // namespace
}  // namespace merovane
