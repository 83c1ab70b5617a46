#include "service/callback_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/tcp.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;

TEST(CallbackRouting, OnlyGetCallbackWithCodeAndState) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        std::optional<SignInCallback> callback;
    } cases[] = {
        {"GET", "/callback?code=c1&state=s1", 200, SignInCallback{"c1", "s1"}},
        {"GET", "/callback?state=s1&code=c1", 200, SignInCallback{"c1", "s1"}},
        {"GET", "/callback?state=s1", 200, SignInCallback{"", "s1"}},
        {"GET", "/callback", 200, SignInCallback{"", ""}},
        {"GET", "/callback?", 200, SignInCallback{"", ""}},
        // The first value counts; an empty one counts as absent.
        {"GET", "/callback?code=c1&code=c2&state=s1&state=s2", 200, SignInCallback{"c1", "s1"}},
        {"GET", "/callback?code=&code=c2&state=s1", 200, SignInCallback{"c2", "s1"}},
        {"GET", "/callback?code=c1&state=s1&extra=", 200, SignInCallback{"c1", "s1"}},
        {"GET", "/callback?code=c1&state=s1&flag", 200, SignInCallback{"c1", "s1"}},
        {"GET", "/callback?code=a+b%2Fc%zz&state=%41", 200, SignInCallback{"a b/c%zz", "A"}},
        {"GET", "/callback?co%64e=c1&state=s1", 200, SignInCallback{"c1", "s1"}},
        // Anything else is not found, and records nothing.
        {"GET", "/callback?code=c1&state=s1&extra=1", 404, std::nullopt},
        {"GET", "/callback?code=c1&state=s1&Code=x", 404, std::nullopt},
        {"GET", "/favicon.ico", 404, std::nullopt},
        {"GET", "/", 404, std::nullopt},
        {"GET", "/callback/", 404, std::nullopt},
        {"GET", "/Callback?code=c1&state=s1", 404, std::nullopt},
        {"GET", "/callback/../callback?code=c1&state=s1", 404, std::nullopt},
        {"GET", "http://127.0.0.1:1/callback?code=c1&state=s1", 404, std::nullopt},
        {"POST", "/callback?code=c1&state=s1", 405, std::nullopt},
        {"HEAD", "/callback?code=c1&state=s1", 405, std::nullopt},
        {"get", "/callback?code=c1&state=s1", 405, std::nullopt},
    };
    for (const auto& c : cases) {
        CallbackRouting routing = route_callback_request(c.method, c.target);
        EXPECT_EQ(routing.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(routing.callback, c.callback) << c.method << " " << c.target;
    }
}

// One raw HTTP exchange with the listener, served by polling it the way the sign-in does.
std::string exchange(CallbackListener& listener, const std::string& request) {
    auto connection = platform::TcpConnection::connect("127.0.0.1", listener.port(), 2s);
    connection.send_all(request);
    listener.serve_once(2s);
    std::string answer;
    for (;;) {
        std::string piece = connection.read_some(65536, 5s);
        if (piece.empty()) return answer;
        answer += piece;
    }
}

TEST(CallbackListener, ServesTheCompletionPageAndRecordsTheCallback) {
    CallbackListener listener("xyz");
    EXPECT_EQ(listener.redirect_uri(), "http://127.0.0.1:" + std::to_string(listener.port()) + "/callback");
    EXPECT_EQ(listener.callback(), std::nullopt);

    std::string answer = exchange(listener, "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>Merovane</title>"
        "<p>ログインが完了しました。この画面を閉じてMerovaneへ戻ってください。</p>";
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    EXPECT_EQ(listener.callback(), (SignInCallback{"abc", "xyz"}));

    // A later callback does not replace the first.
    exchange(listener, "GET /callback?code=other&state=xyz HTTP/1.1\r\n\r\n");
    EXPECT_EQ(listener.callback(), (SignInCallback{"abc", "xyz"}));
}

TEST(CallbackListener, OnlyACallbackWithThisSignInsStateIsRecorded) {
    // Any local process, or a web page making the browser fetch the callback, can reach the port first: those
    // get an error page and the listener waits on for the browser's real return.
    CallbackListener listener("s-real");
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>Merovane</title>"
        "<p>ログインの応答を確認できませんでした。最初からやり直してください。</p>";
    for (const std::string forged :
         {"/callback?code=evil&state=s-forged", "/callback?code=evil", "/callback?code=evil&state=s-rea",
          "/callback?code=evil&state=s-real2"}) {
        const std::string request = "GET " + forged + " HTTP/1.1\r\n\r\n";
        EXPECT_EQ(exchange(listener, request),
                  "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page)
            << forged;
        EXPECT_EQ(listener.callback(), std::nullopt) << forged;
    }
    EXPECT_TRUE(exchange(listener, "GET /callback?code=good&state=s-real HTTP/1.1\r\n\r\n")
                    .starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(listener.callback(), (SignInCallback{"good", "s-real"}));
}

TEST(CallbackListener, StrayRequestsAreRefusedAndRecordNothing) {
    CallbackListener listener("b");
    struct Case {
        std::string request;
        std::string status_line;
    } cases[] = {
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /callback?code=a&state=b&x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"POST /callback?code=a&state=b HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"GET /callback?code=a&state=b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"nonsense\n\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        std::string answer = exchange(listener, c.request);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << c.request << " → " << answer;
    }
    EXPECT_EQ(listener.callback(), std::nullopt);
}

TEST(CallbackListener, AnIdleConnectionDoesNotHoldUpServingOrClosing) {
    CallbackListener listener("s");
    // A browser's speculative connection that never sends a request.
    auto idle = platform::TcpConnection::connect("127.0.0.1", listener.port(), 2s);
    listener.serve_once(2s);
    std::string answer = exchange(listener, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(listener.callback(), (SignInCallback{"c", "s"}));

    listener.close();
    // The idle connection was abandoned (closed without an answer), and nobody listens any more.
    EXPECT_EQ(idle.read_some(100, 5s), "");
    EXPECT_THROW(platform::TcpConnection::connect("127.0.0.1", listener.port(), 2s), std::system_error);
    listener.serve_once(10ms);  // after close: a no-op
}

TEST(CallbackListener, IdleConnectionsCannotStarveTheBrowsersReturnAndThreadsStayBounded) {
    CallbackListener listener("s");
    std::vector<platform::TcpConnection> idle;
    for (int i = 0; i < MAX_CALLBACK_CONNECTIONS; ++i) {
        idle.push_back(platform::TcpConnection::connect("127.0.0.1", listener.port(), 2s));
        listener.serve_once(2s);
    }
    EXPECT_EQ(listener.connection_threads(), static_cast<std::size_t>(MAX_CALLBACK_CONNECTIONS));
    // With every slot held by a connection that sends nothing, the browser's return still gets through: the
    // oldest idle connection gives up its slot (it is closed unanswered).
    EXPECT_TRUE(exchange(listener, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n")
                    .starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(listener.callback(), (SignInCallback{"c", "s"}));
    EXPECT_EQ(idle.front().read_some(100, 5s), "");
    // A flood of idle connections keeps the threads bounded: those that gave up end within a read slice.
    for (int i = 0; i < 4 * MAX_CALLBACK_CONNECTIONS; ++i) {
        idle.push_back(platform::TcpConnection::connect("127.0.0.1", listener.port(), 2s));
        listener.serve_once(2s);
        EXPECT_LE(listener.connection_threads(), 2u * MAX_CALLBACK_CONNECTIONS + 4);  // + a few just ended
    }

    // The idle clients give up; their threads end and are joined while the listener goes on polling.
    idle.clear();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (listener.connection_threads() > 0 && std::chrono::steady_clock::now() < deadline)
        listener.serve_once(50ms);
    EXPECT_EQ(listener.connection_threads(), 0u);
    // Many requests one after another keep no more than the last few threads.
    for (int i = 0; i < 40; ++i) exchange(listener, "GET /favicon.ico HTTP/1.1\r\n\r\n");
    EXPECT_LE(listener.connection_threads(), 4u);
}

TEST(CallbackListener, AnOversizedHeadIsDroppedUnanswered) {
    CallbackListener listener("s");
    auto connection = platform::TcpConnection::connect("127.0.0.1", listener.port(), 2s);
    connection.send_all("GET /callback?code=" + std::string(20000, 'c') + "&state=s HTTP/1.1\r\n\r\n");
    listener.serve_once(2s);
    std::string answer;
    try {
        answer = connection.read_some(65536, 5s);
    } catch (const std::system_error&) {
        // A reset is as good as a close: either way no answer came.
    }
    EXPECT_EQ(answer, "");
    listener.close();
    EXPECT_EQ(listener.callback(), std::nullopt);
}

}  // namespace
}  // namespace merovane
