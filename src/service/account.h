// Sign-in to the service through the system browser (authorization code with PKCE S256 and a client state,
// returned to a loopback listener), the session check and sign-out, and the site gateways of the signed-in
// account. The token lives only in the SessionStore file and is read afresh by every operation; a failed
// sign-in never replaces a stored token. All operations may run on worker threads; the HTTP client is shared.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json_text.h"
#include "service/gateway.h"
#include "service/http_client.h"
#include "service/service_call.h"
#include "service/session_store.h"
#include "storage/settings.h"

namespace merovane {

inline constexpr const char* LOGIN_UNAVAILABLE_MESSAGE =
    "Merovaneへのログイン機能がありません。アプリを更新してください。";
inline constexpr const char* LOGIN_START_MESSAGE =
    "ログインを開始できませんでした。しばらくしてからやり直してください。";
inline constexpr const char* BROWSER_MESSAGE =
    "ブラウザでログイン画面を開けませんでした。もう一度お試しください。";
inline constexpr const char* CALLBACK_MESSAGE =
    "ログインの応答を確認できませんでした。最初からやり直してください。";
inline constexpr const char* LOGIN_COMPLETE_MESSAGE =
    "ログインを完了できませんでした。ブラウザからやり直してください。";
inline constexpr const char* NO_SITES_MESSAGE =
    "このアカウントに利用可能な事業所がありません。管理画面を確認してください。";
inline constexpr const char* SITE_ENTRY_MESSAGE =
    "事業所の情報を読み込めませんでした。管理者に確認してください。";
inline constexpr const char* SESSION_CHECK_MESSAGE =
    "ログイン状態を確認できませんでした。しばらくしてからやり直してください。";
inline constexpr const char* SIGNED_OUT_MESSAGE = "Merovaneへログインしてください。";

struct AccountSite {
    std::string id;
    std::string name;
    bool operator==(const AccountSite&) const = default;
};

// What login() and current() return.
struct LoginResult {
    std::string token;
    std::vector<AccountSite> sites;          // in the service's order, never empty
    std::optional<std::string> phone_last4;  // the service's `phoneLast4` when it sent text
};

// Receives the authorization URL; returns true once the browser was asked to open it. Called on the login
// thread; it must not wait for the browser to come back (the callback is served after it returns).
using BrowserOpener = std::function<bool(const std::string& url)>;

// The `sites` member of an answer: a non-empty array of objects with non-empty text `id` and `name`.
// ImportFailure: NO_SITES_MESSAGE when not a non-empty array, SITE_ENTRY_MESSAGE for a bad element.
std::vector<AccountSite> parse_sites(const Json& answer);

class MerovaneAccount {
  public:
    // `origin` absent: MEROVANE_API_ORIGIN or the production origin (api_origin.h). `session` absent: a new
    // HttpClient. `store` absent: the session.token file of the settings folder. ImportFailure for an origin
    // that is not accepted, or when the HTTP client cannot speak HTTPS.
    explicit MerovaneAccount(const std::optional<std::string>& origin = std::nullopt,
                             std::shared_ptr<HttpClient> session = nullptr,
                             std::optional<SessionStore> store = std::nullopt);

    const std::string& api_origin() const { return api_origin_; }
    const std::shared_ptr<HttpClient>& session() const { return session_; }
    const SessionStore& store() const { return store_; }

    // The browser sign-in. Saves the new token only once everything else succeeded. ImportCancelled when the
    // event is set (tested at least every 0.25 s while waiting for the browser); no overall time limit.
    LoginResult login(const BrowserOpener& open_browser, const CancelEvent* cancel_event = nullptr) const;

    // The account of the stored token; nothing when signed out (no token, or the service answered 401, which
    // deletes the token). Any other status fails with SESSION_CHECK_MESSAGE and keeps the token.
    std::optional<LoginResult> current() const;

    // Ends the session at the service (status ignored) and deletes the token in every case; a connection
    // failure is reported after the token is gone.
    void logout() const;

    // A gateway for the profile's site with the stored token; SIGNED_OUT_MESSAGE when there is none.
    MerovaneGateway gateway(const SiteProfile& profile) const;

    void close() const;

    // The account request primitive: `Accept` JSON, the bearer token when given, a JSON body when given;
    // connect 10 s, read 30 s; the status and the answer as a JSON object (an empty body is an empty object).
    ServiceAnswer request(const std::string& method, const std::string& path,
                          const std::optional<std::string>& token = std::nullopt,
                          const std::optional<Json>& body = std::nullopt,
                          const CancelEvent* cancel_event = nullptr) const;

  private:
    std::string api_origin_;
    std::shared_ptr<HttpClient> session_;
    SessionStore store_;
};

}  // namespace merovane
