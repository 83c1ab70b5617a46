/*
 * Builds a JSON request, sends it and turns failures into messages for the user. call_service
 * passes a non-empty body through response_json before it returns, so an error status with a
 * non-JSON body throws and the caller never sees that status. ImportCancelled has no handler here
 * and passes through.
 */
#include "service/service_call.h"

namespace merovane {

Json response_json(std::string_view body) {
    try {
        Json value = json_text::parse_strict(body, MAX_SERVICE_ANSWER_BYTES);
        // Valid JSON that is not an object, such as an array, leaves the try and meets the same
        // throw as a parse error.
        if (value.is_object()) return value;
    } catch (const json_text::ParseError&) {
    }
    throw ImportFailure(UNREADABLE_ANSWER_MESSAGE);
}

HttpResponse send_service_call(HttpClient& client, const std::string& origin, const ServiceCall& call) {
    HttpRequest request;
    request.method = call.method;
    request.url = origin + call.path;
    request.headers.emplace_back("Accept", "application/json");
    request.headers.insert(request.headers.end(), call.headers.begin(), call.headers.end());
    // Declared outside the branch because request.body only views it and must stay valid until
    // send returns.
    std::string body;
    if (call.body) {
        // Texts that came from outside (a callback's code) may hold broken UTF-8; it is replaced, never sent
        // raw.
        body = call.body->dump(-1, ' ', false, Json::error_handler_t::replace);
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body;
    }
    request.connect_timeout = call.connect_timeout;
    request.read_timeout = call.read_timeout;
    request.cancel_event = call.cancel_event;
    request.max_response_bytes = MAX_SERVICE_ANSWER_BYTES;
    // HttpAnswerTooLarge derives from HttpTransportError, so it must be caught first or it would
    // read as a connection failure.
    try {
        return client.send(request);
    } catch (const HttpAnswerTooLarge&) {
        throw ImportFailure(UNREADABLE_ANSWER_MESSAGE);
    } catch (const HttpTransportError&) {
        throw ImportFailure(CONNECTION_MESSAGE);
    }
}

ServiceAnswer call_service(HttpClient& client, const std::string& origin, const ServiceCall& call) {
    HttpResponse response = send_service_call(client, origin, call);
    ServiceAnswer answer;
    answer.status = response.status;
    answer.body = response.body.empty() ? Json::object() : response_json(response.body);
    return answer;
}

}  // namespace merovane
