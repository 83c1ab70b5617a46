// One call to the service's JSON API, as the account and the site gateway both make it: `Accept` JSON, a body
// sent as UTF-8 JSON, answers read as JSON objects only. Transport failures and unreadable answers become the
// two messages every service call shares; what a status means is left to the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json_text.h"
#include "service/http_client.h"

namespace merovane {

inline constexpr const char* CONNECTION_MESSAGE =
    "Merovaneへ接続できません。インターネット接続を確認してください。";
inline constexpr const char* UNREADABLE_ANSWER_MESSAGE =
    "Merovaneからの応答を読み込めませんでした。しばらくしてからやり直してください。";

// Largest answer the service's API is read from. The biggest real answer, a Drive listing of a full device,
// stays far below it; the parsed form of a JSON text can take some twenty times its size, so a hostile or
// broken answer must be stopped before it is parsed.
inline constexpr std::size_t MAX_SERVICE_ANSWER_BYTES = 4 * 1024 * 1024;

// The body parsed as a JSON object; ImportFailure (UNREADABLE_ANSWER_MESSAGE) when it is larger than
// MAX_SERVICE_ANSWER_BYTES, is not JSON, not UTF-8, nested too deeply, or not an object.
Json response_json(std::string_view body);

struct ServiceCall {
    std::string method;
    std::string path;     // appended to the origin as given
    HttpHeaders headers;  // besides Accept (and Content-Type with a body)
    std::optional<Json> body;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{30'000};
    const CancelEvent* cancel_event = nullptr;
};

struct ServiceAnswer {
    long status = 0;
    Json body;  // an empty answer body reads as an empty object
};

// Sends the call; ImportFailure (CONNECTION_MESSAGE) on a transport failure, ImportFailure
// (UNREADABLE_ANSWER_MESSAGE) for an answer larger than MAX_SERVICE_ANSWER_BYTES (the service answered, the
// user's connection is not at fault), ImportCancelled when cancelled.
HttpResponse send_service_call(HttpClient& client, const std::string& origin, const ServiceCall& call);

// send_service_call, then the body through response_json (whatever the status).
ServiceAnswer call_service(HttpClient& client, const std::string& origin, const ServiceCall& call);

}  // namespace merovane
