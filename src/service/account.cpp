/*
 * Signs the user in, checks and ends the session, and hands out gateways for a site. login()
 * trades a code brought back by the browser for a token and saves it; current(), logout() and
 * gateway() each start by loading that token from the store. The service calls made here share one
 * HTTP client and the origin fixed in the constructor, and a failed step reaches the caller as an
 * ImportFailure with a message for the user.
 */
#include "service/account.h"

#include <system_error>

#include "core/recording.h"
#include "service/api_origin.h"
#include "service/callback_listener.h"
#include "service/pkce.h"

namespace merovane {

using namespace std::chrono_literals;

namespace {

constexpr auto LISTENER_POLL = 250ms;

// A missing, null or non-text member counts as no number, so it never spoils a sign-in.
std::optional<std::string> phone_last4_of(const Json& answer) {
    auto member = answer.find("phoneLast4");
    if (member == answer.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

// The order of the tests matters: get_ref throws on a value that is not text, so is_string() has
// to come first.
bool non_empty_text(const Json& object, const char* name) {
    auto member = object.find(name);
    return member != object.end() && member->is_string() && !member->get_ref<const std::string&>().empty();
}

}  // namespace

std::vector<AccountSite> parse_sites(const Json& answer) {
    auto sites = answer.find("sites");
    if (sites == answer.end() || !sites->is_array() || sites->empty()) throw ImportFailure(NO_SITES_MESSAGE);
    std::vector<AccountSite> result;
    for (const auto& site : *sites) {
        // One bad entry rejects the whole list: two good sites and a third with an empty name give
        // an exception, not two sites.
        if (!site.is_object() || !non_empty_text(site, "id") || !non_empty_text(site, "name")) {
            throw ImportFailure(SITE_ENTRY_MESSAGE);
        }
        result.push_back({site["id"].get<std::string>(), site["name"].get<std::string>()});
    }
    return result;
}

MerovaneAccount::MerovaneAccount(const std::optional<std::string>& origin,
                                 std::shared_ptr<HttpClient> session, std::optional<SessionStore> store)
    : api_origin_(resolve_api_origin(origin)),
      session_(session ? std::move(session) : nullptr),
      store_(store ? std::move(*store) : SessionStore()) {
    // The origin was resolved in the initialiser list, so a refused origin is reported ahead of
    // missing HTTPS.
    if (!HttpClient::supports_https()) throw ImportFailure(LOGIN_UNAVAILABLE_MESSAGE);
    if (!session_) session_ = std::make_shared<HttpClient>();
}

ServiceAnswer MerovaneAccount::request(const std::string& method, const std::string& path,
                                       const std::optional<std::string>& token,
                                       const std::optional<Json>& body,
                                       const CancelEvent* cancel_event) const {
    ServiceCall call;
    call.method = method;
    call.path = path;
    // The two sign-in calls pass no token, since they run before there is one.
    if (token) call.headers.emplace_back("Authorization", "Bearer " + *token);
    call.body = body;
    call.connect_timeout = 10s;
    call.read_timeout = 30s;
    call.cancel_event = cancel_event;
    return call_service(*session_, api_origin_, call);
}

LoginResult MerovaneAccount::login(const BrowserOpener& open_browser, const CancelEvent* cancel_event) const {
    // The verifier stays in this process until the token exchange; the start call carries only the
    // challenge derived from it, which lets the service tie both calls to the same program.
    const PkceValues pkce = new_pkce_values();
    // Built before the start call because redirectUri has to name the bound port. The optional
    // lets construction sit inside the try while the listener lives on until login() returns.
    std::optional<CallbackListener> listener;
    try {
        listener.emplace(pkce.client_state);
    } catch (const std::system_error&) {
        throw ImportFailure(LOGIN_START_MESSAGE);  // no loopback port to return to
    }
    // From here on every way out closes the listener (its destructor joins the connection threads).

    ServiceAnswer start = request("POST", "/api/v1/desktop-auth/start", std::nullopt,
                                  Json{{"redirectUri", listener->redirect_uri()},
                                       {"codeChallenge", pkce.code_challenge},
                                       {"clientState", pkce.client_state}},
                                  cancel_event);
    auto url = start.body.find("authorizationUrl");
    if (start.status != 201 || url == start.body.end() || !url->is_string())
        throw ImportFailure(LOGIN_START_MESSAGE);

    if (!open_browser(url->get<std::string>())) throw ImportFailure(BROWSER_MESSAGE);

    std::optional<SignInCallback> callback;
    for (;;) {
        // Tested first in each round, so a cancellation wins over a callback that has just
        // arrived.
        check_cancelled(cancel_event);
        // A connection thread stores the callback, so it may not be there yet when serve_once
        // returns; a later round picks it up.
        callback = listener->callback();
        if (callback) break;
        try {
            listener->serve_once(LISTENER_POLL);
        } catch (const std::system_error&) {
            // No socket or thread to spare: the browser's return cannot be received.
            throw ImportFailure(CALLBACK_MESSAGE);
        }
    }
    // The listener also stores a return with the right state but no code, such as one with only
    // the state parameter; that ends the sign-in here instead of waiting on.
    if (callback->state != pkce.client_state || callback->code.empty()) throw ImportFailure(CALLBACK_MESSAGE);

    ServiceAnswer exchange =
        request("POST", "/api/v1/desktop-auth/token", std::nullopt,
                Json{{"code", callback->code}, {"codeVerifier", pkce.code_verifier}}, cancel_event);
    auto token = exchange.body.find("sessionToken");
    if (exchange.status != 200 || token == exchange.body.end() || !token->is_string() ||
        code_point_count(token->get_ref<const std::string&>()) < MIN_SESSION_TOKEN_CHARACTERS) {
        throw ImportFailure(LOGIN_COMPLETE_MESSAGE);
    }
    // parse_sites may throw, so it runs before save(): an account without sites leaves the earlier
    // token in place.
    LoginResult result{token->get<std::string>(), parse_sites(exchange.body), phone_last4_of(exchange.body)};
    store_.save(result.token);
    return result;
}

std::optional<LoginResult> MerovaneAccount::current() const {
    auto token = store_.load();
    if (!token) return std::nullopt;
    ServiceAnswer answer = request("GET", "/api/v1/desktop-auth/session", token);
    // Only 401 condemns the token. A 503 says nothing about it, and clearing it then would force a
    // needless sign-in.
    if (answer.status == 401) {
        store_.clear();
        return std::nullopt;
    }
    if (answer.status != 200) throw ImportFailure(SESSION_CHECK_MESSAGE);
    return LoginResult{*token, parse_sites(answer.body), phone_last4_of(answer.body)};
}

void MerovaneAccount::logout() const {
    auto token = store_.load();
    std::optional<ImportFailure> failure;
    if (token) {
        // Built by hand because request() would insist on a JSON answer, which sign-out has no use
        // for.
        ServiceCall call;
        call.method = "DELETE";
        call.path = "/api/v1/desktop-auth/session";
        call.headers.emplace_back("Authorization", "Bearer " + *token);
        call.connect_timeout = 10s;
        call.read_timeout = 30s;
        try {
            send_service_call(*session_, api_origin_, call);  // the status and the body do not matter
        } catch (const ImportFailure& error) {
            // Kept instead of thrown at once, so that the token is still cleared below when the
            // service cannot be reached.
            failure = error;
        }
    }
    store_.clear();
    if (failure) throw *failure;
}

MerovaneGateway MerovaneAccount::gateway(const SiteProfile& profile) const {
    auto token = store_.load();
    if (!token) throw ImportFailure(SIGNED_OUT_MESSAGE);
    // The gateway is given this account's own HTTP client, so close() acts on the client the
    // gateway holds too.
    return MerovaneGateway(api_origin_, session_, *token, profile.site_id);
}

void MerovaneAccount::close() const {
    session_->close();
}

}  // namespace merovane
