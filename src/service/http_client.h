// The program's one HTTP(S) client, over libcurl. Each call is blocking, with its own connect and read
// time-outs; redirects are never followed (a 3xx answer is returned like any other); HTTPS answers are
// accepted only from servers whose certificate chains to the configured CA bundle and names the host. A call
// is cancelled within about a second of its cancel event being set. Every call is exactly one attempt on a
// connection of its own, never resent behind the caller's back (unless the caller marks it as safe to repeat,
// see HttpRequest::reuse_connection). One client may be used by many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace merovane {

// Largest answer body a call accepts; a larger one ends the call as a transport failure.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 64 * 1024 * 1024;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request body produced while it is sent, for bodies too large to hold in memory at once. The client asks
// for it piece by piece as the connection takes it and sends each piece as it was handed over.
struct HttpBodyStream {
    std::uint64_t size = 0;  // the exact Content-Length
    // Writes the next bytes of the body to `into` and returns how many: at least 1 and at most `room`, which
    // never exceeds the bytes left of `size`. An exception ends the call and passes out of send() unchanged.
    std::function<std::size_t(char* into, std::size_t room)> read;
    // Starts the body over from its first byte: called before the first read of every call, and again when
    // libcurl must send the body anew (a kept connection found closed). An exception ends the call.
    std::function<void()> restart;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    // Absent: no body (POST, PUT and PATCH then send "Content-Length: 0"). The bytes must stay alive for the
    // call; they are sent as they are, with their length as Content-Length.
    std::optional<std::string_view> body;
    // Instead of `body`: a body read while it is sent (PUT, POST, PATCH). Never both.
    std::optional<HttpBodyStream> body_stream;
    std::chrono::milliseconds connect_timeout{10'000};
    // Longest time without a byte moving in either direction, rounded up to whole seconds.
    std::chrono::milliseconds read_timeout{60'000};
    const CancelEvent* cancel_event = nullptr;
    // Only for requests that may safely arrive twice (a resumable upload's chunk or offset query, which Drive
    // takes by byte range): the call may go over a connection kept from an earlier call of this client, and
    // keeps its own for the next one, sparing a TLS handshake per request. libcurl resends such a request
    // once by itself when a kept connection turns out to be closed. Every other call has a connection of its
    // own.
    bool reuse_connection = false;
    // Largest answer body this call accepts; 0: the client's limit. A larger answer ends the call with
    // HttpAnswerTooLarge as soon as the excess arrives, before anything is kept of it.
    std::size_t max_response_bytes = 0;
    // Called on the calling thread while the call runs, with the body bytes sent so far, whenever libcurl
    // checks on the transfer (many times a second while bytes move, about once a second while they don't).
    std::function<void(std::uint64_t sent)> on_body_sent;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // of the final answer, in arrival order, names as sent
    std::string body;
    // Time spent opening the connection and its TLS session (zero when a kept connection was used).
    std::chrono::microseconds connect_time{0};

    // The first header of that name (compared without regard to ASCII case), without surrounding blanks.
    std::optional<std::string> header(std::string_view name) const;
};

// No usable answer: no connection, TLS refused, time-out, a broken or oversized answer. what() holds detail
// for developers only; callers raise their own user-facing message instead.
class HttpTransportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The answer's body was larger than the call accepts: the peer answered, but not with anything to use.
class HttpAnswerTooLarge : public HttpTransportError {
  public:
    using HttpTransportError::HttpTransportError;
};

class HttpClient {
  public:
    struct Options {
        // PEM file; empty: the system's trust store. When set, it is the only trust: libcurl's built-in
        // certificate folder is not consulted beside it.
        std::string ca_bundle;
        std::size_t max_response_bytes = MAX_RESPONSE_BYTES;
        // True: proxy variables of the environment (http_proxy, https_proxy, all_proxy, no_proxy) are not
        // used; every call connects to the server itself.
        bool ignore_proxy_environment = false;
    };

    // Verifies against ca_bundle_path() (endpoints.h).
    HttpClient();
    explicit HttpClient(Options options);
    virtual ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request and returns the answer whatever its status. Throws HttpTransportError, or
    // ImportCancelled when the request's cancel event is set before or during the call; an exception of the
    // request's body stream passes on unchanged. Virtual so that a scripted peer can stand in for the network
    // under the very code that acts on the answers (the fuzz targets); the program itself only ever uses this
    // class.
    virtual HttpResponse send(const HttpRequest& request);

    // Drops the kept connections. The client stays usable; later calls open new connections.
    virtual void close();

    // True when the linked libcurl can speak TLS.
    static bool supports_https();

  private:
    struct Pool;
    Options options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace merovane
