// The service's and Drive's answers, scripted by the input, fed through the HTTP client under the real
// uploader and gateway: the preparation, Drive's offset and chunk answers, the service's verification and its
// listing of Drive recordings. What must hold whatever they say:
// - bytes go only to a session URL of the Drive upload host, and every chunk lies inside its file;
// - an upload reports success only after the service verified exactly this unit in the prepared folder;
// - every refusal is an ImportFailure carrying a message for the user (Japanese, never a developer's text);
// - a listing holds only the units asked for, each with a well-formed digest.
//
// Input: one mode byte (even: an upload, odd: a listing), then answers in the order the calls are made,
// separated by "\n@@\n". An answer is its status line ("201"), header lines ("Range: bytes=0-9"), a blank
// line and the body. When the script runs out, the peer is unreachable.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "service/drive.h"
#include "service/endpoints.h"
#include "service/gateway.h"
#include "service/http_client.h"
#include "service/service_call.h"

namespace {

namespace fs = std::filesystem;
using namespace merovane;

const std::string UNIT = "unit_local_20260910T185832079Z_ABCDEFGH";
constexpr std::uint64_t RGB_SIZE = 300000;  // two chunks of 256 KiB

// The uploader's back-off is real time; within one input it is skipped, so that retries are explored at
// fuzzing speed. Other threads (libFuzzer's own timer) sleep as usual.
thread_local bool skip_sleep = false;

}  // namespace

extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (skip_sleep) return 0;
    return clock_nanosleep(CLOCK_MONOTONIC, 0, request, remaining);
}

namespace {

struct Answer {
    long status = 0;
    HttpHeaders headers;
    std::string body;
};

std::vector<Answer> split_answers(std::string_view input) {
    std::vector<Answer> answers;
    constexpr std::string_view SEPARATOR = "\n@@\n";
    while (answers.size() < 64) {
        const auto end = input.find(SEPARATOR);
        std::string_view part = input.substr(0, end);
        Answer answer;
        const auto line_end = part.find('\n');
        const std::string_view status = part.substr(0, line_end);
        for (std::size_t i = 0; i < status.size() && i < 4 && status[i] >= '0' && status[i] <= '9'; ++i)
            answer.status = answer.status * 10 + (status[i] - '0');
        part = line_end == std::string_view::npos ? std::string_view() : part.substr(line_end + 1);
        while (!part.empty()) {
            const auto next = part.find('\n');
            const std::string_view line = part.substr(0, next);
            part = next == std::string_view::npos ? std::string_view() : part.substr(next + 1);
            if (line.empty()) break;
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        answer.body = std::string(part);
        answers.push_back(std::move(answer));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + SEPARATOR.size());
    }
    return answers;
}

// "bytes FIRST-LAST/SIZE" as the uploader sends it, checked against the file it names.
bool chunk_inside_file(const std::string& range, std::uint64_t body_size) {
    unsigned long long first = 0, last = 0, size = 0;
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &size) != 3) return false;
    return first <= last && last < size && last - first + 1 == body_size;
}

// The peer of the script: each call takes the next answer; requests are checked as they arrive.
class ScriptedPeer : public HttpClient {
  public:
    explicit ScriptedPeer(std::vector<Answer> answers) : answers_(std::move(answers)) {}

    HttpResponse send(const HttpRequest& request) override {
        if (request.method == "PUT") {
            if (!valid_session_url(request.url)) __builtin_trap();
            const auto range = std::find_if(request.headers.begin(), request.headers.end(),
                                            [](const auto& h) { return h.first == "Content-Range"; });
            if (range == request.headers.end()) __builtin_trap();
            std::size_t sent = request.body ? request.body->size() : 0;
            if (request.body_stream) {
                // Read as a connection would: from the start, every byte, in pieces.
                const HttpBodyStream& stream = *request.body_stream;
                stream.restart();
                char piece[65536];
                std::uint64_t left = stream.size;
                while (left > 0) {
                    const std::size_t room =
                        static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof piece));
                    const std::size_t got = stream.read(piece, room);
                    if (got == 0 || got > room) __builtin_trap();
                    left -= got;
                }
                sent = static_cast<std::size_t>(stream.size);
            }
            if (sent > 0 && !chunk_inside_file(range->second, sent)) __builtin_trap();
        }
        last_url = request.url;
        if (next_ >= answers_.size()) throw HttpTransportError("the script has ended");
        const Answer& answer = answers_[next_++];
        last_body = answer.body;
        HttpResponse response;
        response.status = answer.status;
        response.headers = answer.headers;
        response.body = answer.body;
        return response;
    }
    void close() override {}

    std::string last_url;
    std::string last_body;

  private:
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
};

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Stage {
    fs::path root;
    fs::path folder;
    fs::path journals;

    Stage() {
        char pattern[] = "/tmp/service_answers_fuzz.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        root = pattern;
        folder = root / "library" / UNIT;
        journals = root / "uploads";
        fs::create_directories(folder);
        write(folder / "rgb.mp4", std::string(RGB_SIZE, 'v'));
        write(folder / "frames.jsonl", "{\"i\":0}\n");
        write(folder / "imu.jsonl", "{\"t\":0}\n");
        const Json metadata = {{"schema", "merovane.darida.raw.v1"},
                               {"created_at", "2026-09-10T18:58:32.079Z"},
                               {"files", {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"}},
                               {"title", "検品ライン"},
                               {"unit_id", UNIT},
                               {"site_id", "local"}};
        write(folder / "metadata.json", json_text::pretty(metadata, true));
    }
    ~Stage() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// With FUZZ_TRACE set, each input's outcome is printed: how a seed is checked to reach the decision it is
// for.
void trace(const std::string& outcome) {
    static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
    if (on) std::fprintf(stderr, "outcome: %s\n", outcome.c_str());
}

// Every message for the user is Japanese prose, ending with an ideographic full stop.
bool japanese(const std::string& message) {
    return message.ends_with("。");
}

void upload(const Stage& stage, const std::shared_ptr<ScriptedPeer>& peer) {
    // Each input starts without a journal: what one input left must not steer the next.
    fs::remove_all(stage.journals);
    MerovaneGateway gateway("https://merovane.example", peer, "token", "local");
    DriveUploader uploader(SiteProfile{"local", "ローカル", "https://merovane.example"}, stage.journals,
                           gateway, peer, CHUNK_UNIT);
    try {
        const UploadResult result = uploader.upload_recording(stage.folder, "apv_fuzz");
        // Success is the service's word on exactly this unit, the last call made.
        const Json verified = json_text::parse_strict(peer->last_body, MAX_SERVICE_ANSWER_BYTES);
        if (result.unit_id != UNIT || !peer->last_url.ends_with("/verify") ||
            verified.value("unitId", Json()) != UNIT ||
            verified.value("folderId", Json()) != result.folder_id)
            __builtin_trap();
        trace("uploaded " + result.folder_id);
    } catch (const ImportFailure& failure) {
        trace(failure.what());
        if (!japanese(failure.what())) __builtin_trap();
    }
}

void listing(const std::shared_ptr<ScriptedPeer>& peer) {
    MerovaneGateway gateway("https://merovane.example", peer, "token", "local");
    DriveUploader uploader(SiteProfile{"local", "ローカル", "https://merovane.example"}, std::nullopt,
                           gateway, peer);
    const std::vector<std::string> wanted = {UNIT, "unit_local_20260910T185832079Z_ZZZZZZZZ"};
    try {
        for (const auto& [unit, recording] : uploader.current_recordings(wanted)) {
            if (unit != recording.unit_id || (unit != wanted[0] && unit != wanted[1]) ||
                recording.files_sha256.size() != 64 || !recording.files.is_object())
                __builtin_trap();
            trace("listed " + unit);
        }
    } catch (const ImportFailure& failure) {
        trace(failure.what());
        if (!japanese(failure.what())) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Stage stage;
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto peer = std::make_shared<ScriptedPeer>(split_answers(input));
    skip_sleep = true;
    if (data[0] % 2 == 0) {
        upload(stage, peer);
    } else {
        listing(peer);
    }
    skip_sleep = false;
    return 0;
}
