// Moves an approved recording's bytes to Google Drive through the resumable sessions the service issues, and
// reads what Drive holds. Uploads resume from the offset Drive reports, retry transient failures a bounded
// number of times, re-prepare once per file after an expired session, record every step in the upload journal
// so a restart continues where it stopped, and re-verify the local bytes before the service verifies the
// copy. One uploader per operation; the upload lock of the site's journal folder serialises uploads across
// threads and processes. A chunk is read from the file while it is sent, never held whole, so memory stays
// small whatever the file and chunk sizes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "service/gateway.h"
#include "service/http_client.h"
#include "service/upload_state.h"
#include "storage/settings.h"

namespace merovane {

inline constexpr std::uint64_t CHUNK_SIZE = 8388608;
inline constexpr std::uint64_t CHUNK_UNIT = 262144;
inline constexpr int RETRY_STATUSES[] = {408, 429, 500, 502, 503, 504};

// Drive could not be reached after the bounded retries, or it kept every chunk without holding more of it:
// the link, not the recording.
inline constexpr const char* LINK_LOST_MESSAGE =
    "Google Driveとの通信が途切れました。インターネット接続を確認してください。";
inline constexpr const char* NO_PROGRESS_MESSAGE =
    "アップロードが進んでいません。インターネット接続を確認してください。";

// A failure the uploader may overcome by asking the service for fresh sessions (transport trouble, expiry).
class RetryableUploadFailure : public ImportFailure {
  public:
    using ImportFailure::ImportFailure;
};

struct UploadProgress {
    std::string unit_id;
    std::string state;  // "verifying", "uploading", "verifying_remote", "completed"
    std::uint64_t bytes_uploaded = 0;
    std::uint64_t total_bytes = 0;
    std::string file_name;

    bool operator==(const UploadProgress&) const = default;
};

struct UploadResult {
    std::string unit_id;
    std::string folder_id;
    std::uint64_t total_bytes = 0;
};

struct DriveRecording {
    std::string unit_id;
    std::string folder_id;
    std::string name;  // always the unit id
    Json files;        // relative path → the service's entry, as received
    std::string files_sha256;
};

// One unit's current Drive record, asked of the service afresh on every call; nullopt when Drive does not
// hold the unit.
using DriveRecordReader = std::function<std::optional<DriveRecording>(const std::string& unit_id)>;

using UploadProgressSink = std::function<void(const UploadProgress&)>;

// Where the wall-clock time of the last upload_recording went, in seconds (for the benchmark).
struct UploadTimings {
    double hashing = 0;               // hashing the files for the manifest, before anything is sent (none
                                      // when the caller gave the files it had just checked)
    double preparation = 0;           // lock, journal and the service's preparations
    double sending = 0;               // offset queries and chunks of every file, connection set-up included
    double connecting = 0;            // of the sending: opening connections and their TLS sessions
    double local_check = 0;           // re-check of the local folder after the last file was sent
    double service_verification = 0;  // the service's own verification of the Drive copy
};

struct RecordingManifest;

// True when `url` is a resumable session URL of the Drive upload host of this build.
bool valid_session_url(const std::string& url);

// The last byte index that a Range header of Drive's offset answer reports: the value must be exactly
// "bytes=0-" and decimal digits (at most 19); nothing otherwise. Parsed by hand in time linear in its length.
std::optional<std::uint64_t> range_last_byte(std::string_view value);

class DriveUploader {
  public:
    // `chunk_size` must be a positive multiple of 256 KiB (std::invalid_argument otherwise); larger than
    // CHUNK_SIZE is reduced to it. Without `http`, the uploader makes its own client.
    DriveUploader(SiteProfile profile, std::optional<std::filesystem::path> state_dir,
                  MerovaneGateway gateway, std::shared_ptr<HttpClient> http = nullptr,
                  std::uint64_t chunk_size = CHUNK_SIZE);

    // `checked`: the folder's sizes and SHA-256 values as the caller has just hashed them and matched them
    // against the approval (check_approved_bytes); they stand for the uploader's own hashing pass before
    // sending. They must name exactly the metadata's files at their present sizes, else the upload fails
    // with QUEUE_CHANGED_MESSAGE before anything is sent. The bytes themselves are checked against them as
    // before: a file sent whole by the digest of the bytes Drive acknowledged, any other one read again
    // after the last file, so bytes changed since the caller hashed them never end as a verified upload.
    // Without `checked`, the uploader hashes every file itself before anything is sent.
    UploadResult upload_recording(const std::filesystem::path& folder, const std::string& approval_event_id,
                                  const UploadProgressSink& on_progress = {},
                                  const CancelEvent* cancel = nullptr,
                                  const RecordingManifest* checked = nullptr);

    // What Drive holds now of the given units (asked of the service afresh); absent units are not in the map.
    std::map<std::string, DriveRecording> current_recordings(const std::vector<std::string>& unit_ids,
                                                             const CancelEvent* cancel = nullptr);

    void close();

    const UploadTimings& timings() const { return timings_; }

  private:
    struct Offset {
        bool expired = false;
        bool complete = false;
        std::uint64_t offset = 0;
    };

    // `body`: the chunk to send, none for an offset query.
    HttpResponse google_request(const std::string& url, const HttpHeaders& headers,
                                const HttpBodyStream* body = nullptr,
                                std::function<void(std::uint64_t)> on_body_sent = {});
    Offset query_offset(const std::string& url, std::uint64_t size);
    std::optional<std::string> send_file(const std::string& name, const std::filesystem::path& folder);
    void prepare(const std::string& approval_event_id);
    void report(const std::string& state, const std::string& file_name = {});

    SiteProfile profile_;
    std::optional<std::filesystem::path> state_dir_;
    MerovaneGateway gateway_;
    std::shared_ptr<HttpClient> http_;
    std::uint64_t chunk_size_;

    // State of the running upload.
    const CancelEvent* cancel_ = nullptr;
    UploadProgressSink on_progress_;
    std::optional<UploadJournal> journal_;
    std::string unit_id_;
    std::uint64_t done_bytes_ = 0;
    std::uint64_t total_bytes_ = 0;
    UploadTimings timings_;
};

}  // namespace merovane
