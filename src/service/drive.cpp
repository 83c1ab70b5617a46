#include "service/drive.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "core/char_class.h"
#include "core/checksum.h"
#include "core/import_lock.h"
#include "core/local_files.h"
#include "core/recording.h"
#include "core/text.h"
#include "platform/fs.h"
#include "service/approval.h"
#include "service/chunk_reader.h"
#include "service/endpoints.h"
#include "service/upload_queue.h"
#include "storage/library.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

constexpr const char* APPROVAL_MESSAGE = "この録画の承認記録を確認できません。もう一度承認してください。";
constexpr const char* SESSION_URL_MESSAGE =
    "アップロードを再開するための情報を読み込めません。管理者に確認してください。";
constexpr const char* EXPIRED_MESSAGE = "Google Driveのアップロードセッションが失効しました。";
constexpr const char* STATUS_MESSAGE =
    "Google Driveへの送信状況を確認できません。もう一度アップロードしてください。";
constexpr const char* REFUSED_MESSAGE =
    "Google Driveへ送信できませんでした。もう一度アップロードしてください。";
constexpr const char* FILE_CHANGED_MESSAGE =
    "送信中に録画ファイルが変更されました。管理者に確認してください。";
constexpr const char* NOT_CONFIRMED_MESSAGE =
    "アップロードの完了を確認できませんでした。もう一度アップロードしてください。";
constexpr const char* PREPARE_MESSAGE =
    "アップロードの準備情報を読み込めませんでした。もう一度アップロードしてください。";
constexpr const char* VERIFY_MESSAGE =
    "Google Driveに保存した録画を確認できませんでした。もう一度アップロードしてください。";
constexpr const char* HISTORY_MESSAGE =
    "録画またはアップロードの履歴を読み込めません。PCの録画は残っています。管理者に確認してください。";
constexpr const char* READER_ARGUMENT_MESSAGE =
    "照合する録画情報を読み込めません。もう一度接続してください。";
constexpr const char* READER_ANSWER_MESSAGE =
    "Google Driveの録画情報を読み込めませんでした。もう一度接続してください。";
constexpr const char* NO_HTTPS_MESSAGE = "アップロード機能がありません。アプリを更新してください。";

constexpr int MAX_ATTEMPTS = 4;
constexpr std::chrono::milliseconds MAX_RETRY_AFTER{60'000};
constexpr std::chrono::milliseconds REPORT_INTERVAL{250};
constexpr std::size_t MAX_URL_CHARACTERS = 8192;

bool is_retry_status(long status) {
    return std::find(std::begin(RETRY_STATUSES), std::end(RETRY_STATUSES), status) !=
           std::end(RETRY_STATUSES);
}

bool is_drive_id(const Json& value) {
    return value.is_string() && chars::span_of(value.get_ref<const std::string&>(), 1, 200, chars::id_char);
}

bool is_size(const Json& value) {
    return value.is_number_integer() || value.is_number_unsigned();
}

// Waits the back-off, waking at once (and cancelling) when the event is set.
void back_off(const CancelEvent* cancel, std::chrono::milliseconds wait) {
    if (cancel == nullptr) {
        std::this_thread::sleep_for(wait);
        return;
    }
    if (cancel->wait_for(wait)) throw ImportCancelled();
}

// How long Google asked to wait before the next attempt (Retry-After in whole seconds), at most
// MAX_RETRY_AFTER so that a confused server cannot park an upload for hours; nothing for an absent or
// malformed value (the date form included), which leaves the usual back-off.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response) {
    const auto value = response.header("Retry-After");
    const auto seconds = value ? text::decimal(*value, 9) : std::nullopt;
    if (!seconds) return std::nullopt;
    return std::min<std::chrono::milliseconds>(
        std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds)), MAX_RETRY_AFTER);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::optional<std::uint64_t> range_last_byte(std::string_view value) {
    // At most 19 digits are taken (any larger index exceeds every file), so the value is read in bounded time
    // and cannot overflow.
    if (!chars::take(value, "bytes=0-")) return std::nullopt;
    return text::decimal(value, 19);
}

bool valid_session_url(const std::string& url) {
    if (code_point_count(url) > MAX_URL_CHARACTERS || !url.starts_with("https://")) return false;
    // A URL is printable ASCII through and through; a blank or control character would pass the checks below
    // and only fail inside the HTTP library, after every retry.
    if (std::any_of(url.begin(), url.end(), [](char c) { return c <= ' ' || c >= 0x7f; })) return false;
    if (url.find('#') != std::string::npos) return false;
    const std::string rest = url.substr(8);
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return false;
    const std::string authority = rest.substr(0, slash);
    if (authority != drive_upload_host()) return false;
    const auto question = rest.find('?', slash);
    const std::string path =
        rest.substr(slash, question == std::string::npos ? std::string::npos : question - slash);
    if (path != "/upload/drive/v3/files" || question == std::string::npos) return false;
    int upload_types = 0, upload_ids = 0;
    bool resumable = false, has_id = false;
    const std::string query = rest.substr(question + 1);
    std::size_t start = 0;
    for (;;) {
        const auto amp = query.find('&', start);
        const std::string pair =
            query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const auto equals = pair.find('=');
        const std::string key = pair.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        if (key == "uploadType") {
            ++upload_types;
            resumable = value == "resumable";
        } else if (key == "upload_id") {
            ++upload_ids;
            has_id = !value.empty();
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return upload_types == 1 && resumable && upload_ids == 1 && has_id;
}

DriveUploader::DriveUploader(SiteProfile profile, std::optional<fs::path> state_dir, MerovaneGateway gateway,
                             std::shared_ptr<HttpClient> http, std::uint64_t chunk_size)
    : profile_(std::move(profile)),
      state_dir_(std::move(state_dir)),
      gateway_(std::move(gateway)),
      http_(std::move(http)),
      chunk_size_(chunk_size) {
    if (chunk_size < CHUNK_UNIT || chunk_size % CHUNK_UNIT != 0) {
        throw std::invalid_argument("chunk_size must be a positive multiple of 256 KiB");
    }
    chunk_size_ = std::min(chunk_size_, CHUNK_SIZE);
    if (!HttpClient::supports_https()) throw ImportFailure(NO_HTTPS_MESSAGE);
    if (!http_) http_ = std::make_shared<HttpClient>();
}

void DriveUploader::close() {
    http_->close();
}

void DriveUploader::report(const std::string& state, const std::string& file_name) {
    if (on_progress_) on_progress_(UploadProgress{unit_id_, state, done_bytes_, total_bytes_, file_name});
}

HttpResponse DriveUploader::google_request(const std::string& url, const HttpHeaders& headers,
                                           const HttpBodyStream* body,
                                           std::function<void(std::uint64_t)> on_body_sent) {
    if (!valid_session_url(url)) throw ImportFailure(SESSION_URL_MESSAGE);
    for (int attempt = 1;; ++attempt) {
        std::optional<std::chrono::milliseconds> asked_wait;
        check_cancelled(cancel_);
        HttpRequest request;
        request.method = "PUT";
        request.url = url;
        request.headers = headers;
        // Every attempt sends the body from its first byte (the client starts the stream over).
        if (body != nullptr) {
            request.body_stream = *body;
        } else {
            request.body = std::string_view();
        }
        request.connect_timeout = std::chrono::seconds(10);
        request.read_timeout = std::chrono::seconds(60);
        request.cancel_event = cancel_;
        // Chunks and offset queries are taken by byte range, so one arriving twice does no harm: they may
        // share one kept connection instead of a TLS handshake each.
        request.reuse_connection = true;
        request.on_body_sent = on_body_sent;
        try {
            HttpResponse response = http_->send(request);
            timings_.connecting += std::chrono::duration<double>(response.connect_time).count();
            if (!is_retry_status(response.status)) return response;
            asked_wait = retry_after(response);
        } catch (const HttpTransportError&) {
        }
        if (attempt == MAX_ATTEMPTS) throw RetryableUploadFailure(LINK_LOST_MESSAGE);
        // Google's own wait when it names one (a 429 or 503 that says how long), never shorter than ours.
        const std::chrono::milliseconds ours(std::min(250 << (attempt - 1), 2000));
        back_off(cancel_, asked_wait ? std::max(*asked_wait, ours) : ours);
    }
}

DriveUploader::Offset DriveUploader::query_offset(const std::string& url, std::uint64_t size) {
    const HttpResponse response = google_request(url, {{"Content-Range", "bytes */" + std::to_string(size)}});
    if (response.status == 200 || response.status == 201) return Offset{false, true, size};
    if (response.status == 404) return Offset{true, false, 0};
    if (response.status != 308) throw ImportFailure(STATUS_MESSAGE);
    const auto range = response.header("Range");
    if (!range) return Offset{false, false, 0};
    const auto last = range_last_byte(*range);
    if (!last || *last + 1 > size) throw ImportFailure(STATUS_MESSAGE);
    return Offset{false, false, *last + 1};
}

// Sends what Drive does not hold yet. Returns the SHA-256 of the whole file when every byte of it was sent
// and acknowledged in this call (the local re-check then needs no second read); nothing when Drive held part
// of it.
std::optional<std::string> DriveUploader::send_file(const std::string& name, const fs::path& folder) {
    const Json& entry = journal_->value["files"][name];
    const auto size = entry["size"].get<std::uint64_t>();
    const Json& session = entry.contains("session") ? entry["session"] : Json();
    if (!session.is_string()) throw ImportFailure(SESSION_URL_MESSAGE);
    const std::string url = session.get<std::string>();
    Offset state = query_offset(url, size);
    if (state.expired) throw RetryableUploadFailure(EXPIRED_MESSAGE);
    if (state.complete) return std::nullopt;

    auto file = platform::File::open_read(folder / fs::u8path(name));
    const bool whole_file = state.offset == 0;
    ChunkReader reader(file, size, whole_file);
    // done_bytes_ counts whole earlier files; while this file is sent it also counts its offset, and it is
    // put back on every way out so that a retry of this file starts from the same base.
    const std::uint64_t before_file = done_bytes_;
    struct Restore {
        std::uint64_t& target;
        std::uint64_t value;
        ~Restore() { target = value; }
    } restore{done_bytes_, before_file};
    std::uint64_t offset = state.offset;
    int stalled = 0;
    bool complete = false;
    while (offset < size) {
        check_cancelled(cancel_);
        const auto got = static_cast<std::size_t>(std::min(chunk_size_, size - offset));
        const HttpBodyStream chunk = reader.chunk_at(offset, got);
        done_bytes_ = before_file + offset;
        report("uploading", name);
        const std::string range = "bytes " + std::to_string(offset) + "-" + std::to_string(offset + got - 1) +
                                  "/" + std::to_string(size);
        // Progress while the chunk travels, at most every REPORT_INTERVAL: a slow link still shows movement
        // every second, not once per chunk.
        const std::uint64_t chunk_start = offset;
        auto last_report = std::chrono::steady_clock::now();
        const auto on_sent = [&](std::uint64_t sent) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_report < REPORT_INTERVAL) return;
            last_report = now;
            done_bytes_ = before_file + chunk_start + std::min<std::uint64_t>(sent, got);
            report("uploading", name);
        };
        HttpResponse response;
        try {
            response = google_request(url, {{"Content-Range", range}}, &chunk, on_sent);
        } catch (const FileShortened&) {
            throw ImportFailure(FILE_CHANGED_MESSAGE);
        }
        const std::uint64_t previous = offset;
        if (response.status == 200 || response.status == 201) {
            offset = size;
            complete = true;
        } else if (response.status == 308) {
            const Offset after = query_offset(url, size);
            if (after.expired) throw ImportFailure(STATUS_MESSAGE);
            offset = after.complete ? size : after.offset;
            complete = after.complete;
        } else if (response.status == 404) {
            throw RetryableUploadFailure(EXPIRED_MESSAGE);
        } else {
            throw ImportFailure(REFUSED_MESSAGE);
        }
        // Right after a chunk, Drive can hold no more than the bytes sent so far and no fewer than before it:
        // anything else is a broken answer, not progress.
        if (offset < previous || offset > previous + got) throw ImportFailure(STATUS_MESSAGE);
        reader.acknowledge(static_cast<std::size_t>(offset - previous));
        done_bytes_ = before_file + offset;
        report("uploading", name);
        stalled = offset == previous ? stalled + 1 : 0;
        if (stalled >= 4) throw ImportFailure(NO_PROGRESS_MESSAGE);
    }
    if (!complete) throw ImportFailure(NOT_CONFIRMED_MESSAGE);
    return reader.digest();
}

void DriveUploader::prepare(const std::string& approval_event_id) {
    Json& value = journal_->value;
    FileDigests digests;
    for (auto it = value["files"].begin(); it != value["files"].end(); ++it) {
        digests[it.key()] =
            FileDigest{it.value()["size"].get<std::int64_t>(), it.value()["sha256"].get<std::string>()};
    }
    const Json answer = gateway_.prepare_upload(unit_id_, value["files_sha256"].get<std::string>(), digests,
                                                approval_event_id, cancel_);
    auto attempt = answer.find("attemptId");
    auto folder = answer.find("folderId");
    auto files = answer.find("files");
    if (!answer.is_object() || attempt == answer.end() || !attempt->is_string() ||
        attempt->get_ref<const std::string&>().empty() || folder == answer.end() || !is_drive_id(*folder) ||
        files == answer.end() || !files->is_array() || files->size() != value["files"].size()) {
        throw ImportFailure(PREPARE_MESSAGE);
    }
    std::map<std::string, std::optional<std::string>>
        sessions;  // path → session URL, or nothing when complete
    for (const auto& element : *files) {
        if (!element.is_object() || !element.contains("path") || !element["path"].is_string() ||
            !element.contains("complete") || !element["complete"].is_boolean()) {
            throw ImportFailure(PREPARE_MESSAGE);
        }
        const std::string path = element["path"].get<std::string>();
        if (!value["files"].contains(path) || sessions.contains(path)) throw ImportFailure(PREPARE_MESSAGE);
        if (element["complete"].get<bool>()) {
            sessions[path] = std::nullopt;
            continue;
        }
        if (!element.contains("uploadUrl") || !element["uploadUrl"].is_string())
            throw ImportFailure(PREPARE_MESSAGE);
        if (!valid_session_url(element["uploadUrl"].get<std::string>()))
            throw ImportFailure(SESSION_URL_MESSAGE);
        sessions[path] = element["uploadUrl"].get<std::string>();
    }
    value["attempt_id"] = attempt->get<std::string>();
    value["folder_id"] = folder->get<std::string>();
    for (const auto& [path, url] : sessions) {
        value["files"][path]["uploaded"] = !url.has_value();
        value["files"][path]["session"] = url ? Json(*url) : Json();
    }
    journal_->save();
}

UploadResult DriveUploader::upload_recording(const fs::path& folder, const std::string& approval_event_id,
                                             const UploadProgressSink& on_progress, const CancelEvent* cancel,
                                             const RecordingManifest* checked) {
    if (!approval_event_id.starts_with("apv_")) throw ImportFailure(APPROVAL_MESSAGE);
    cancel_ = cancel;
    on_progress_ = on_progress;
    journal_.reset();
    done_bytes_ = total_bytes_ = 0;
    timings_ = UploadTimings{};
    try {
        const Recording recording = read_recording(folder);
        unit_id_ = recording.unit_id;
        const Json metadata = json_text::read_file_strict(folder / "metadata.json", MAX_METADATA_BYTES);
        const std::vector<std::string> names = recording_files(metadata);
        for (const auto& name : names) total_bytes_ += fs::file_size(folder / fs::u8path(name));
        report("verifying");

        auto started = std::chrono::steady_clock::now();
        Json manifest = Json::object();
        std::map<std::string, std::string> hashes;
        if (checked != nullptr) {
            // The caller's hashes, taken moments ago, are only taken for this very folder as it stands: the
            // same unit and the same files at the same sizes. Their bytes are proven at the end (the local
            // re-check) before the service is asked to verify anything.
            const Json& files = checked->files;
            bool same =
                checked->recording.unit_id == unit_id_ && files.is_object() && files.size() == names.size();
            for (std::size_t i = 0; same && i < names.size(); ++i) {
                const auto entry = files.find(names[i]);
                same = entry != files.end() && entry->is_object() && entry->contains("size") &&
                       is_size((*entry)["size"]) && entry->contains("sha256") &&
                       (*entry)["sha256"].is_string() && is_hash((*entry)["sha256"].get<std::string>()) &&
                       (*entry)["size"].get<std::uint64_t>() == fs::file_size(folder / fs::u8path(names[i]));
            }
            if (!same) throw ImportFailure(QUEUE_CHANGED_MESSAGE);
            for (const auto& name : names) {
                hashes[name] = files[name]["sha256"].get<std::string>();
                manifest[name] =
                    Json{{"size", files[name]["size"].get<std::int64_t>()}, {"sha256", hashes[name]}};
            }
        } else {
            for (const auto& name : names) {
                const fs::path file = folder / fs::u8path(name);
                hashes[name] = checksum(file, cancel_);
                manifest[name] =
                    Json{{"size", static_cast<std::int64_t>(fs::file_size(file))}, {"sha256", hashes[name]}};
            }
        }

        timings_.hashing = seconds_since(started);

        started = std::chrono::steady_clock::now();
        const fs::path state = state_directory(profile_, state_dir_);
        fs::create_directories(state.parent_path());
        platform::create_directory(state, 0700);
        auto lock = import_lock(state);

        journal_.emplace(profile_, unit_id_, manifest, state_dir_);
        journal_->value["completed"] = false;
        prepare(approval_event_id);
        timings_.preparation = seconds_since(started);

        // SHA-256 of the files whose every byte went to Drive in this upload, taken from the very bytes sent.
        std::map<std::string, std::string> sent;
        for (const auto& name : names) {
            const auto size = journal_->value["files"][name]["size"].get<std::uint64_t>();
            if (!journal_->value["files"][name]["uploaded"].get<bool>()) {
                started = std::chrono::steady_clock::now();
                std::optional<std::string> digest;
                try {
                    digest = send_file(name, folder);
                } catch (const RetryableUploadFailure&) {
                    timings_.sending += seconds_since(started);
                    started = std::chrono::steady_clock::now();
                    prepare(approval_event_id);
                    timings_.preparation += seconds_since(started);
                    started = std::chrono::steady_clock::now();
                    if (!journal_->value["files"][name]["uploaded"].get<bool>())
                        digest = send_file(name, folder);
                }
                timings_.sending += seconds_since(started);
                if (digest) sent[name] = *digest;
                journal_->value["files"][name]["uploaded"] = true;
                journal_->value["files"][name]["session"] = nullptr;
                journal_->save();
            }
            done_bytes_ += size;
        }

        // The local re-check: the same file set and metadata as hashed at the start, and every file's bytes
        // equal to those hashes. A file sent whole in this upload is checked by the digest of the bytes Drive
        // acknowledged (taken while it was sent, so a change while sending is caught); any other file is read
        // again here.
        report("verifying_remote");
        started = std::chrono::steady_clock::now();
        verify_local(folder, hashes, metadata, cancel_, &sent);
        timings_.local_check = seconds_since(started);
        started = std::chrono::steady_clock::now();
        const Json verified =
            gateway_.verify_upload(journal_->value["attempt_id"].get<std::string>(), cancel_);
        timings_.service_verification = seconds_since(started);
        if (!verified.is_object() || verified.value("unitId", Json()) != unit_id_ ||
            verified.value("folderId", Json()) != journal_->value["folder_id"]) {
            throw ImportFailure(VERIFY_MESSAGE);
        }
        journal_->value["completed"] = true;
        journal_->save();
        report("completed");
        return UploadResult{unit_id_, journal_->value["folder_id"].get<std::string>(), total_bytes_};
    } catch (const ImportFailure&) {
        throw;
    } catch (const std::exception&) {  // file-system, parse, type and missing-key errors
        throw ImportFailure(HISTORY_MESSAGE);
    }
}

std::map<std::string, DriveRecording> DriveUploader::current_recordings(
    const std::vector<std::string>& unit_ids, const CancelEvent* cancel) {
    std::set<std::string> wanted;
    for (const auto& id : unit_ids) {
        if (!is_unit_id(id)) throw ImportFailure(READER_ARGUMENT_MESSAGE);
        wanted.insert(id);
    }
    std::map<std::string, DriveRecording> result;
    if (wanted.empty()) return result;
    check_cancelled(cancel);
    const Json rows = gateway_.current_recordings(wanted, cancel);
    if (!rows.is_array()) throw ImportFailure(READER_ANSWER_MESSAGE);
    for (const auto& row : rows) {
        const bool shaped = row.is_object() && row.contains("unitId") && row["unitId"].is_string() &&
                            wanted.contains(row["unitId"].get<std::string>()) && row.contains("folderId") &&
                            row["folderId"].is_string() && row.contains("filesSha256") &&
                            row["filesSha256"].is_string() &&
                            is_hash(row["filesSha256"].get<std::string>()) && row.contains("files") &&
                            row["files"].is_object() && !row["files"].empty();
        if (!shaped) throw ImportFailure(READER_ANSWER_MESSAGE);
        for (const auto& [path, entry] : row["files"].items()) {
            if (!entry.is_object() || !entry.contains("size") || !is_size(entry["size"]) ||
                !entry.contains("sha256") || !entry["sha256"].is_string() ||
                !is_hash(entry["sha256"].get<std::string>())) {
                throw ImportFailure(READER_ANSWER_MESSAGE);
            }
        }
        const std::string unit = row["unitId"].get<std::string>();
        result[unit] = DriveRecording{unit, row["folderId"].get<std::string>(), unit, row["files"],
                                      row["filesSha256"].get<std::string>()};
    }
    return result;
}

}  // namespace merovane
