/*
 * Turns each service operation into one JSON POST and hands back the parsed answer. The public
 * calls only describe their operation (path, body, time-outs, messages); request() adds the token
 * and site headers, runs the exchange through call_service and turns every status outside 200 to
 * 299 into an ImportFailure. Nothing in the object changes between calls. Apart from the
 * recordings array, the fields of a successful answer are not looked at here, so callers must
 * check them.
 */
#include "service/gateway.h"

#include <stdexcept>

#include "service/service_call.h"

namespace merovane {

using namespace std::chrono_literals;

Json service_file_list(const FileDigests& files) {
    // Started as an array so that an empty map still yields [].
    Json list = Json::array();
    for (const auto& [path, digest] : files) {
        list.push_back(Json{{"path", path}, {"bytes", digest.size}, {"sha256", digest.sha256}});
    }
    return list;
}

MerovaneGateway::MerovaneGateway(std::string api_origin, std::shared_ptr<HttpClient> session,
                                 std::string token, std::string site_id)
    : api_origin_(std::move(api_origin)),
      session_(std::move(session)),
      token_(std::move(token)),
      site_id_(std::move(site_id)) {
    // Tests the member, because the parameter has been moved from by now and is null either way.
    if (!session_) throw std::invalid_argument("a gateway needs an HTTP client");
}

Json MerovaneGateway::request(const Operation& operation, const CancelEvent* cancel_event) const {
    ServiceCall call;
    call.method = "POST";
    call.path = operation.path;
    call.headers = {{"Authorization", "Bearer " + token_}, {"X-Merovane-Site-Id", site_id_}};
    call.body = operation.body;
    call.connect_timeout = operation.connect_timeout;
    call.read_timeout = operation.read_timeout;
    // Borrowed, not owned: the event must outlive this call.
    call.cancel_event = cancel_event;
    // The body is read before the status is judged: an answer that is not a JSON object is unreadable
    // whatever its status, a 401 page from a proxy included.
    ServiceAnswer answer = call_service(*session_, api_origin_, call);
    // Judged before the code table, so an expired session gives the same message for every
    // operation, whatever code the answer carries.
    if (answer.status == 401) throw ImportFailure(SESSION_EXPIRED_MESSAGE);
    if (answer.status < 200 || answer.status > 299) {
        auto code = answer.body.find("code");
        // A missing or non-string code, or one the operation does not list, falls through to the
        // general message. A 409 with "agreements_not_ready" thus has its own text in
        // create_approval, but would give PREPARE_UPLOAD_MESSAGE in prepare_upload.
        if (code != answer.body.end() && code->is_string()) {
            auto mapped = operation.code_messages.find(code->get<std::string>());
            if (mapped != operation.code_messages.end()) throw ImportFailure(mapped->second);
        }
        throw ImportFailure(operation.failure_message);
    }
    // A member of a local is not moved implicitly on return; without std::move the whole JSON tree
    // would be copied.
    return std::move(answer.body);
}

Json MerovaneGateway::current_recordings(const std::set<std::string>& unit_ids,
                                         const CancelEvent* cancel_event) const {
    Json ids = Json::array();
    for (const auto& id : unit_ids) ids.push_back(id);  // a std::set iterates in ascending code point order
    Operation operation{"/api/v1/drive-recordings", Json{{"unitIds", std::move(ids)}},
                        DRIVE_RECORDINGS_MESSAGE};
    // Tighter than the defaults of 10 s to connect and 60 s to read, which the other operations
    // keep.
    operation.connect_timeout = 3s;
    operation.read_timeout = 10s;
    Json answer = request(operation, cancel_event);
    auto recordings = answer.find("recordings");
    // A 2xx answer without the array counts as a failure, so it cannot pass for "Drive holds none
    // of these units".
    if (recordings == answer.end() || !recordings->is_array()) throw ImportFailure(DRIVE_RECORDINGS_MESSAGE);
    return std::move(*recordings);
}

Json MerovaneGateway::prepare_upload(const std::string& unit_id, const std::string& files_sha256,
                                     const FileDigests& files, const std::string& approval_event_id,
                                     const CancelEvent* cancel_event) const {
    // The digest is sent as given, not derived from `files`; the caller must pass two that belong
    // together.
    Json body{{"unitId", unit_id},
              {"filesSha256", files_sha256},
              {"approvalEventId", approval_event_id},
              {"files", service_file_list(files)}};
    return request({"/api/v1/drive-uploads", std::move(body), PREPARE_UPLOAD_MESSAGE}, cancel_event);
}

Json MerovaneGateway::verify_upload(const std::string& attempt_id, const CancelEvent* cancel_event) const {
    // Identifiers go into the path as the service issued them.
    return request({"/api/v1/drive-uploads/" + attempt_id + "/verify", std::nullopt, VERIFY_UPLOAD_MESSAGE},
                   cancel_event);
}

Json MerovaneGateway::create_approval(const std::string& unit_id, const std::string& files_sha256,
                                      const FileDigests& files, const CancelEvent* cancel_event) const {
    Json body{{"unitId", unit_id}, {"filesSha256", files_sha256}, {"files", service_file_list(files)}};
    Operation operation{"/api/v1/approval-requests", std::move(body), CREATE_APPROVAL_MESSAGE};
    // Matched on the code alone: any failing status except 401 that carries it gets this message.
    operation.code_messages = {{"agreements_not_ready", AGREEMENTS_NOT_READY_MESSAGE}};
    return request(operation, cancel_event);
}

Json MerovaneGateway::complete_approval(const std::string& approval_id,
                                        const CancelEvent* cancel_event) const {
    // No body: the approval id in the path is all that this operation passes on.
    return request({"/api/v1/approval-requests/" + approval_id + "/desktop-complete", std::nullopt,
                    COMPLETE_APPROVAL_MESSAGE},
                   cancel_event);
}

}  // namespace merovane
