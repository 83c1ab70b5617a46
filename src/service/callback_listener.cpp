#include "service/callback_listener.h"

#include <system_error>

namespace merovane {

namespace {

using namespace std::chrono_literals;

// A browser sends its request head at once; these bound what a stray or hostile local client can hold.
constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
constexpr auto HEAD_DEADLINE = 10s;
constexpr auto READ_SLICE = 100ms;
constexpr auto SEND_TIMEOUT = 5s;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding as browsers encode query values; a "%" not followed by two hex digits stands for itself.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string http_answer(int status, std::string_view reason, std::string_view content_type,
                        std::string_view body, std::string_view extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: " + std::string(content_type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
           "Connection: close\r\n\r\n" + std::string(body);
}

// A callback whose state is not this sign-in's gets a page a browser can show, with status 400.
std::string mismatch_answer() {
    return http_answer(400, "Bad Request", "text/html; charset=utf-8", CALLBACK_MISMATCH_PAGE);
}

std::string answer_for(int status) {
    std::string reason;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::string extra;
    switch (status) {
        case 200:
            reason = "OK";
            content_type = "text/html; charset=utf-8";
            body = CALLBACK_PAGE;
            break;
        case 405:
            reason = "Method Not Allowed";
            body = "Method Not Allowed";
            extra = "Allow: GET\r\n";
            break;
        case 400:
            reason = "Bad Request";
            body = "Bad Request";
            break;
        default:
            reason = "Not Found";
            body = "Not Found";
            break;
    }
    return http_answer(status, reason, content_type, body, extra);
}

// The request line of a complete head, split into method and target; nothing when it is malformed.
std::optional<std::pair<std::string, std::string>> request_line(std::string_view head) {
    auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return std::nullopt;
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    if (method.empty() || target.empty() || !line.substr(second + 1).starts_with("HTTP/"))
        return std::nullopt;
    return std::make_pair(std::string(method), std::string(target));
}

// Compares in time that depends only on the lengths, so a local prober learns nothing from how long an answer
// takes.
bool same_secret(std::string_view given, std::string_view expected) {
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char c = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(expected[i]));
    }
    volatile unsigned char result = difference;
    return result == 0;
}

}  // namespace

CallbackRouting route_callback_request(std::string_view method, std::string_view target) {
    CallbackRouting routing;
    if (method != "GET") {
        routing.status = 405;
        return routing;
    }
    auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    if (path != "/callback") return routing;

    std::optional<std::string> code;
    std::optional<std::string> state;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto equals = piece.find('=');
        std::string name = form_decode(piece.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string() : form_decode(piece.substr(equals + 1));
        if (value.empty()) continue;  // an empty parameter counts as absent
        if (name == "code") {
            if (!code) code = std::move(value);
        } else if (name == "state") {
            if (!state) state = std::move(value);
        } else {
            return routing;
        }
    }
    routing.status = 200;
    routing.callback = SignInCallback{code.value_or(""), state.value_or("")};
    return routing;
}

CallbackListener::CallbackListener(std::string expected_state)
    : listener_(platform::TcpListener::bind_loopback(0)),
      port_(listener_.port()),
      shared_(std::make_unique<Shared>()) {
    shared_->expected_state = std::move(expected_state);
}

CallbackListener::~CallbackListener() {
    close();
}

std::string CallbackListener::redirect_uri() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/callback";
}

std::optional<SignInCallback> CallbackListener::callback() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->callback;
}

void CallbackListener::join_finished() {
    // A finished thread has only its last instructions left to run, so joining it does not wait.
    std::erase_if(workers_, [](Worker& worker) {
        if (!worker.connection->finished.load()) return false;
        worker.thread.join();
        return true;
    });
}

void CallbackListener::serve_once(std::chrono::milliseconds wait) {
    if (!listener_.is_open()) return;
    join_finished();
    auto connection = listener_.accept(wait);
    if (!connection) return;
    // At the cap, the oldest connection still without a request gives up its slot (it ends within one read
    // slice): a browser sends its request as soon as it connects, so only idle connections lose theirs, and a
    // crowd of them cannot keep the browser's return out. Connections that gave up but have not ended yet are
    // bounded as well; past that, the new one is closed unanswered.
    std::size_t serving = 0;
    std::size_t unfinished = 0;
    for (const auto& worker : workers_) {
        if (worker.connection->finished.load()) continue;
        ++unfinished;
        if (!worker.connection->give_up.load()) ++serving;
    }
    if (unfinished >= 2 * MAX_CALLBACK_CONNECTIONS) return;
    if (serving >= MAX_CALLBACK_CONNECTIONS) {
        for (auto& worker : workers_) {
            const auto& state = *worker.connection;
            if (!state.finished.load() && !state.give_up.load() && !state.has_request.load()) {
                worker.connection->give_up.store(true);
                break;
            }
        }
    }
    auto state = std::make_shared<Connection>();
    workers_.reserve(workers_.size() + 1);
    workers_.push_back(
        Worker{std::thread(serve_connection, std::move(*connection), std::ref(*shared_), state), state});
}

void CallbackListener::serve_connection(platform::AcceptedConnection connection, Shared& shared,
                                        std::shared_ptr<Connection> state) {
    struct Done {
        Connection& state;
        ~Done() { state.finished.store(true); }
    } done{*state};
    try {
        std::string head;
        const auto deadline = std::chrono::steady_clock::now() + HEAD_DEADLINE;
        while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
            if (shared.stopping.load() || state->give_up.load() ||
                std::chrono::steady_clock::now() >= deadline)
                return;
            if (head.size() > MAX_HEAD_BYTES) return;  // no browser sends that much; drop it unanswered
            auto piece = connection.read_some(4096, READ_SLICE);
            if (!piece) continue;
            if (piece->empty()) return;  // the client gave up
            head += *piece;
        }
        if (head.size() > MAX_HEAD_BYTES) return;
        state->has_request.store(true);
        auto line = request_line(head);
        if (!line) {
            connection.send_all(answer_for(400), SEND_TIMEOUT);
            return;
        }
        CallbackRouting routing = route_callback_request(line->first, line->second);
        if (routing.callback) {
            if (!same_secret(routing.callback->state, shared.expected_state)) {
                connection.send_all(mismatch_answer(), SEND_TIMEOUT);
                return;
            }
            std::lock_guard<std::mutex> guard(shared.mutex);
            if (!shared.callback) shared.callback = std::move(routing.callback);
        }
        connection.send_all(answer_for(routing.status), SEND_TIMEOUT);
    } catch (const std::exception&) {
        // A connection that breaks is the browser's business; the sign-in waits for a good one.
    }
}

void CallbackListener::close() {
    shared_->stopping.store(true);
    listener_.close();
    for (auto& worker : workers_) {
        if (worker.thread.joinable()) worker.thread.join();
    }
    workers_.clear();
}

}  // namespace merovane
