#include "service/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "build_settings.h"
#include "service/endpoints.h"

namespace merovane {

namespace {

// Idle handles kept per client (their caches make later calls cheaper); more are made when threads need them.
constexpr std::size_t MAX_IDLE_HANDLES = 8;
// libcurl's default piece of a request body, and the largest it takes.
constexpr std::size_t MIN_UPLOAD_PIECE = 65536;
constexpr std::size_t MAX_UPLOAD_PIECE = 2 * 1024 * 1024;
// Piece of a streamed body: small enough that a piece read, hashed by the stream and encrypted stays in the
// CPU caches from the read to the send.
constexpr std::size_t STREAM_PIECE = 256 * 1024;

void initialise_curl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpTransportError("curl_global_init failed");
    });
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// What one call collects while libcurl runs it.
struct Transfer {
    HttpResponse response;
    std::size_t max_body = 0;
    bool too_large = false;
    const CancelEvent* cancel_event = nullptr;
    const std::function<void(std::uint64_t)>* on_body_sent = nullptr;
    const HttpBodyStream* stream = nullptr;
    std::uint64_t streamed = 0;  // bytes of the stream handed to libcurl since its last start
    std::exception_ptr stream_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->response.body.size() + bytes > transfer->max_body) {
        transfer->too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // A new status line (after "100 Continue", for one) starts the headers of the answer that counts.
        transfer->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                                std::string(trim_blanks(line.substr(colon + 1))));
    }
    return bytes;
}

// The body stream's pieces, straight into libcurl's upload buffer. An exception of the stream must not unwind
// through libcurl: it is kept, the transfer aborted, and send() throws it once libcurl has returned.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const HttpBodyStream& stream = *transfer->stream;
    const std::uint64_t left = stream.size - transfer->streamed;
    if (left == 0) return 0;
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    try {
        const std::size_t got = stream.read(buffer, room);
        if (got == 0 || got > room) throw std::logic_error("a body stream must hand over 1 to room bytes");
        transfer->streamed += got;
        return got;
    } catch (...) {
        transfer->stream_error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// libcurl rewinds the body only to send it again from the start.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    try {
        transfer->stream->restart();
        transfer->streamed = 0;
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        transfer->stream_error = std::current_exception();
        return CURL_SEEKFUNC_FAIL;
    }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->cancel_event != nullptr && transfer->cancel_event->is_set()) return 1;
    // A callback that throws must not unwind through libcurl: its failure only costs this report.
    if (transfer->on_body_sent && *transfer->on_body_sent && sent > 0) {
        try {
            (*transfer->on_body_sent)(static_cast<std::uint64_t>(sent));
        } catch (...) {
        }
    }
    return 0;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list.release();
    list.reset(grown);
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return same_name(h.first, name); });
}

bool sends_body_by_default(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

long whole_seconds_up(std::chrono::milliseconds duration) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, (duration.count() + 999) / 1000));
}

// Plain HTTP carries tokens in the clear, so it is spoken to this PC's loopback interface only (the local
// development origin); any other plain-HTTP address is refused before a connection is made. URLs are split by
// libcurl's own parser, the one that will act on them.
void refuse_plain_http_off_loopback(const std::string& url) {
    struct UrlDeleter {
        void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
    };
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) throw std::bad_alloc();
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw HttpTransportError("malformed URL");
    char* scheme = nullptr;
    char* host = nullptr;
    bool loopback = false;
    bool plain = false;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        plain = std::string_view(scheme) == "http";
        if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            const std::string_view name(host);
            loopback = name == "127.0.0.1" || name == "localhost" || name == "[::1]";
        }
    }
    curl_free(scheme);
    curl_free(host);
    if (plain && !loopback) throw HttpTransportError("plain HTTP is spoken to this PC's loopback only");
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    if (CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
        throw HttpTransportError(std::string("curl_easy_setopt: ") + curl_easy_strerror(code));
    }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

// Easy handles not in use. A handle keeps its DNS and TLS session caches across curl_easy_reset(), so handing
// handles out one call at a time gives thread safety and quick handshakes without sharing a handle.
struct HttpClient::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;

    CURL* take() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        CURL* handle = curl_easy_init();
        if (handle == nullptr) throw HttpTransportError("curl_easy_init failed");
        return handle;
    }

    void give_back(CURL* handle) {
        curl_easy_reset(handle);
        std::lock_guard<std::mutex> guard(mutex);
        if (idle.size() < MAX_IDLE_HANDLES) {
            idle.push_back(handle);
            return;
        }
        curl_easy_cleanup(handle);
    }

    void clear() {
        std::vector<CURL*> handles;
        {
            std::lock_guard<std::mutex> guard(mutex);
            handles.swap(idle);
        }
        for (CURL* handle : handles) curl_easy_cleanup(handle);
    }

    ~Pool() { clear(); }
};

HttpClient::HttpClient() : HttpClient(Options{ca_bundle_path()}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    initialise_curl();
}

HttpClient::~HttpClient() = default;

void HttpClient::close() {
    pool_->clear();
}

bool HttpClient::supports_https() {
    initialise_curl();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_SSL) != 0;
}

HttpResponse HttpClient::send(const HttpRequest& request) {
    const bool carries_body = request.body || request.body_stream;
    if (carries_body && (request.method == "GET" || request.method == "HEAD")) {
        throw std::invalid_argument("a GET or HEAD request carries no body");
    }
    if (request.body && request.body_stream) throw std::invalid_argument("a body or a body stream, not both");
    if (request.body_stream && (!request.body_stream->read || !request.body_stream->restart)) {
        throw std::invalid_argument("a body stream needs read and restart");
    }
    check_cancelled(request.cancel_event);
    refuse_plain_http_off_loopback(request.url);
    Transfer transfer;
    transfer.max_body = request.max_response_bytes != 0
                            ? std::min(request.max_response_bytes, options_.max_response_bytes)
                            : options_.max_response_bytes;
    transfer.cancel_event = request.cancel_event;
    transfer.on_body_sent = &request.on_body_sent;
    if (request.body_stream) transfer.stream = &*request.body_stream;

    CURL* handle = pool_->take();
    struct Return {
        Pool* pool;
        CURL* handle;
        ~Return() { pool->give_back(handle); }
    } give_back{pool_.get(), handle};

    char error_text[CURL_ERROR_SIZE] = {};
    set(handle, CURLOPT_ERRORBUFFER, error_text);
    set(handle, CURLOPT_URL, request.url.c_str());
    // Only web protocols, never a redirect: a 3xx is the caller's to judge, and a Location could name
    // anything.
    set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Loopback is never reached through a proxy from the environment: the proxy would read the plain-HTTP
    // origin's tokens and could answer in the local server's place. Other hosts honour the user's proxy.
    set(handle, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    // One call, one attempt: libcurl silently sends a request again when a kept connection closes before the
    // answer, which would resend a POST or an upload chunk behind the caller's back. Each call therefore gets
    // a connection of its own; the handle's TLS session cache still makes the next handshake short. Requests
    // that may arrive twice without harm (HttpRequest::reuse_connection) keep their connection for the next.
    set(handle, CURLOPT_FORBID_REUSE, request.reuse_connection ? 0L : 1L);
    set(handle, CURLOPT_FRESH_CONNECT, request.reuse_connection ? 0L : 1L);
    set(handle, CURLOPT_NOSIGNAL, 1L);
    set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_bundle.empty()) {
        set(handle, CURLOPT_CAINFO, options_.ca_bundle.c_str());
        // Debian's libcurl also trusts /etc/ssl/certs by default; a configured bundle is the whole trust.
        set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // An empty proxy name switches off the environment's proxy variables for this call.
    if (options_.ignore_proxy_environment) set(handle, CURLOPT_PROXY, "");
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // A read time-out as libcurl knows it: the call ends when fewer than 1 byte per second moved for that
    // long.
    set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    auto read_timeout = request.read_timeout;
    if (const auto limit = test_read_timeout_limit())
        read_timeout = std::min<std::chrono::milliseconds>(read_timeout, *limit);
    set(handle, CURLOPT_LOW_SPEED_TIME, whole_seconds_up(read_timeout));
    set(handle, CURLOPT_WRITEFUNCTION, on_body);
    set(handle, CURLOPT_WRITEDATA, &transfer);
    set(handle, CURLOPT_HEADERFUNCTION, on_header);
    set(handle, CURLOPT_HEADERDATA, &transfer);
    set(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(handle, CURLOPT_XFERINFODATA, &transfer);
    set(handle, CURLOPT_NOPROGRESS, 0L);
    set(handle, CURLOPT_USERAGENT, (std::string("merovane-import/") + build::VERSION).c_str());

    std::optional<std::string_view> body = request.body;
    if (!body && !request.body_stream && sends_body_by_default(request.method)) body = std::string_view();
    if (request.method == "GET") {
        set(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set(handle, CURLOPT_NOBODY, 1L);
    } else {
        set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (body) {
        // POSTFIELDS sends the bytes as they are with their exact Content-Length; CUSTOMREQUEST names the
        // method.
        set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        set(handle, CURLOPT_POSTFIELDS, body->data() != nullptr ? body->data() : "");
        // A large body goes out in pieces of up to 2 MiB instead of libcurl's 64 KiB: one turn of libcurl's
        // loop (poll, progress callback, framing) per piece, so an 8 MiB upload chunk takes four turns rather
        // than 128. The piece is never larger than the body.
        if (body->size() > MIN_UPLOAD_PIECE) {
            set(handle, CURLOPT_UPLOAD_BUFFERSIZE,
                static_cast<long>(std::min(body->size(), MAX_UPLOAD_PIECE)));
        }
    } else if (request.body_stream) {
        // An upload of known length: libcurl sends it with its Content-Length, asking for each piece as the
        // connection can take it, so every byte is read once, straight into the buffer it is sent from.
        set(handle, CURLOPT_UPLOAD, 1L);
        set(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_stream->size));
        set(handle, CURLOPT_READFUNCTION, on_read);
        set(handle, CURLOPT_READDATA, &transfer);
        set(handle, CURLOPT_SEEKFUNCTION, on_seek);
        set(handle, CURLOPT_SEEKDATA, &transfer);
        set(handle, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(STREAM_PIECE));
    }

    Slist headers;
    for (const auto& [name, value] : request.headers) append(headers, name + ": " + value);
    // libcurl would otherwise label a body as a form and wait for "100 Continue" before large bodies.
    if ((body || request.body_stream) && !has_header(request.headers, "Content-Type"))
        append(headers, "Content-Type:");
    if (!has_header(request.headers, "Expect")) append(headers, "Expect:");
    set(handle, CURLOPT_HTTPHEADER, headers.get());

    if (request.body_stream) request.body_stream->restart();
    CURLcode code = curl_easy_perform(handle);
    if (transfer.stream_error) std::rethrow_exception(transfer.stream_error);
    if (code == CURLE_ABORTED_BY_CALLBACK) throw ImportCancelled();
    if (transfer.too_large) throw HttpAnswerTooLarge("answer larger than the limit");
    if (code != CURLE_OK)
        throw HttpTransportError(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    curl_off_t connected = 0, secured = 0;
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secured);
    transfer.response.connect_time = std::chrono::microseconds(std::max(connected, secured));
    return std::move(transfer.response);
}

}  // namespace merovane
