#include "e2/wifi_receiver.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/errors.h"
#include "platform/thread_name.h"

namespace merovane::e2::wifi {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Waits are cut into slices so a closing receiver is noticed quickly.
constexpr milliseconds SLICE{200};
constexpr milliseconds ACCEPT_SLICE{200};
// At most this much is read and dropped while lingering after the answer.
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;

// The connection's bytes with the receiver's limits: every read waits at most the I/O time limit; the verb
// and token lines must arrive by the short authentication deadline, and the rest of the header by the
// header's own deadline.
class ConnectionSource : public ByteSource {
  public:
    ConnectionSource(platform::AcceptedConnection& connection, milliseconds timeout,
                     milliseconds auth_timeout, const std::atomic<bool>& stopping)
        : connection_(connection),
          timeout_(timeout),
          stopping_(stopping),
          started_(Clock::now()),
          deadline_(started_ + std::min(timeout, auth_timeout)) {}

    void authenticated() { deadline_ = started_ + timeout_; }
    void end_header() { deadline_.reset(); }

    std::size_t read(char* buffer, std::size_t size) override {
        auto limit = Clock::now() + timeout_;
        if (deadline_) limit = std::min(limit, *deadline_);
        for (;;) {
            if (stopping_.load())
                throw std::system_error(std::make_error_code(std::errc::operation_canceled));
            const auto now = Clock::now();
            if (now >= limit) throw std::system_error(std::make_error_code(std::errc::timed_out));
            const auto wait = std::min(SLICE, std::chrono::ceil<milliseconds>(limit - now));
            if (auto got = connection_.read_into(buffer, size, wait)) return *got;
        }
    }

  private:
    platform::AcceptedConnection& connection_;
    milliseconds timeout_;
    const std::atomic<bool>& stopping_;
    Clock::time_point started_;
    std::optional<Clock::time_point> deadline_;
};

// Reads and drops what the peer still sends, until it closes, the linger time ends, enough was dropped or the
// receiver closes.
void linger(platform::AcceptedConnection& connection, milliseconds limit, const std::atomic<bool>& stopping) {
    const auto end = Clock::now() + limit;
    std::array<char, 16384> sink;
    std::size_t dropped = 0;
    while (dropped < LINGER_BYTES && !stopping.load()) {
        const auto now = Clock::now();
        if (now >= end) return;
        auto got = connection.read_into(sink.data(), sink.size(),
                                        std::min(SLICE, std::chrono::ceil<milliseconds>(end - now)));
        if (got && *got == 0) return;
        if (got) dropped += *got;
    }
}

// The token is checked before the store touches the disk.
const fs::path& checked_output(const std::string& token, const fs::path& output) {
    if (!is_token(token)) throw std::invalid_argument("token must be 64 lowercase hexadecimal characters");
    return output;
}

}  // namespace

Receiver::Receiver(const fs::path& output, const fs::path& staging, const std::string& site_id,
                   const std::string& token, std::optional<fs::path> history_path,
                   WifiDriveReader drive_reader, const std::string& host, std::uint16_t port,
                   ReceiverOptions options)
    : store_(checked_output(token, output), staging, site_id, std::move(history_path),
             std::move(drive_reader)),
      token_(token),
      options_(std::move(options)),
      listener_(platform::TcpListener::bind_ipv4(
          host, port, static_cast<int>(std::max<std::size_t>(options_.max_connections, 16)))),
      port_(listener_.port()),
      shared_(std::make_shared<Shared>()) {}

Receiver::~Receiver() {
    close();
}

void Receiver::start() {
    if (serving_.joinable() || shared_->stopping.load()) return;
    serving_ = std::thread([this] {
        platform::set_current_thread_name(SERVING_THREAD_NAME);
        serve();
    });
}

std::size_t Receiver::active_connections() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->active;
}

void Receiver::serve() {
    while (!shared_->stopping.load()) {
        std::optional<platform::AcceptedConnection> connection;
        try {
            connection = listener_.accept(ACCEPT_SLICE);
        } catch (const std::system_error&) {
            // Out of descriptors and the like: give the system a moment instead of spinning.
            std::this_thread::sleep_for(ACCEPT_SLICE);
            continue;
        }
        if (!connection) continue;
        // Threads that ended are joined first, so the cap counts every thread that still exists.
        handlers_.remove_if([](Handler& handler) {
            if (!handler.state->done.load()) return false;
            handler.thread.join();
            return true;
        });
        if (handlers_.size() >= options_.max_connections) continue;  // closed here, before any thread exists
        auto state = std::make_shared<ConnectionState>();
        state->peer = connection->peer_address();
        if (!admits(state->peer)) continue;  // closed here too
        {
            std::lock_guard<std::mutex> guard(shared_->mutex);
            ++shared_->active;
        }
        try {
            std::thread thread([this, shared = shared_, state, accepted = std::move(*connection)]() mutable {
                platform::set_current_thread_name(CONNECTION_THREAD_NAME);
                try {
                    handle(accepted, *state);
                } catch (...) {
                    // Anything unexpected ends this connection only; the receiver keeps serving.
                }
                accepted.close();
                {
                    std::lock_guard<std::mutex> guard(shared->mutex);
                    --shared->active;
                }
                state->done.store(true);
            });
            handlers_.push_back(Handler{std::move(thread), std::move(state)});
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> guard(shared_->mutex);
            --shared_->active;
        }
    }
}

bool Receiver::admits(const std::string& peer) const {
    std::size_t unproven = 0;
    std::size_t from_peer = 0;
    for (const auto& handler : handlers_) {
        if (handler.state->proven.load() || handler.state->done.load()) continue;
        ++unproven;
        if (handler.state->peer == peer) ++from_peer;
    }
    return unproven < options_.max_unproven && from_peer < options_.max_unproven_per_peer;
}

void Receiver::rejected(const std::string& message) const {
    if (options_.on_rejected) options_.on_rejected(message);
}

void Receiver::handle(platform::AcceptedConnection& connection, ConnectionState& state) {
    ConnectionSource source(connection, options_.io_timeout, options_.auth_timeout, shared_->stopping);
    RequestReader reader(source);
    std::string answer;
    bool in_body = false;
    try {
        const Request request = read_request(reader, token_, [&] {
            state.proven.store(true);
            source.authenticated();
        });
        source.end_header();
        switch (request.verb) {
            case Verb::file:
                in_body = true;
                store_.store_file(reader, request.name, request.relative_path, request.size, request.sha256);
                answer = response_line(FILE_VERIFIED, request.sha256);
                break;
            case Verb::check_file:
                answer = store_.has_file(request.name, request.relative_path, request.size, request.sha256)
                             ? response_line(FILE_VERIFIED, request.sha256)
                             : response_line(FILE_MISSING);
                break;
            case Verb::finish_recording: {
                const bool completed = store_.finish_recording(request.name, request.manifest).second;
                const bool on_drive = completed && store_.google_drive_matches(request.name);
                answer = response_line(on_drive ? DRIVE_VERIFIED : RECORDING_VERIFIED, request.manifest);
                break;
            }
        }
    } catch (const ImportFailure& failure) {
        rejected(failure.message());
        answer = response_line(REJECTED);
    } catch (const fs::filesystem_error&) {
        rejected(STORAGE_MESSAGE);
        if (options_.on_storage_failure) options_.on_storage_failure(STORAGE_MESSAGE);
        answer = response_line(REJECTED);
    } catch (const std::system_error&) {  // time limits and broken connections
        rejected(in_body ? CUT_MESSAGE : REQUEST_UNREADABLE_MESSAGE);
        answer = response_line(REJECTED);
    } catch (const std::invalid_argument&) {
        answer = response_line(REJECTED);
    } catch (const std::out_of_range&) {
        answer = response_line(REJECTED);
    }
    try {
        connection.send_all(answer, options_.io_timeout);
        connection.shutdown_send();
        linger(connection, options_.linger, shared_->stopping);
    } catch (const std::exception&) {
        // The peer is gone; there is nobody left to tell.
    }
}

void Receiver::close() {
    shared_->stopping.store(true);
    store_.cancel();  // hashes and Drive readings in progress end now rather than when they are done
    if (serving_.joinable()) serving_.join();
    listener_.close();
    for (auto& handler : handlers_) handler.thread.join();
    handlers_.clear();
}

}  // namespace merovane::e2::wifi
