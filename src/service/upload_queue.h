// The approvals waiting for their upload: each one the person's approval of one recording, recorded by the
// service for an exact files digest, kept in the order the person gave them. One upload runs at a time, the
// oldest approval first; an approval whose upload has not started can be taken back. The queue is remembered
// in the site's upload folder (one private file, replaced atomically, gone when nothing is left), so a
// restart can offer what was still to do; before each upload the recording is hashed again and a recording
// whose bytes are no longer the approved ones never goes to Drive. Plain values; not thread-safe: the window
// owns it on its user-interface thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json_text.h"
#include "service/approval.h"
#include "storage/settings.h"

namespace merovane {

inline constexpr const char* UPLOAD_QUEUE_SCHEMA = "merovane.upload-queue.v1";
inline constexpr const char* UPLOAD_QUEUE_FILE = "upload-queue.json";
inline constexpr std::size_t MAX_UPLOAD_QUEUE_BYTES = 1048576;
inline constexpr std::size_t MAX_QUEUED_APPROVALS = 2000;

inline constexpr const char* QUEUE_WAITING_LABEL = "待機中";
inline constexpr const char* QUEUE_CLEANING_LABEL = "端末から削除中";
inline constexpr const char* QUEUE_DONE_LABEL = "完了";
// The queue file could not be read; the approvals stay recorded at the service, the recordings on the PC.
inline constexpr const char* QUEUE_UNREADABLE_MESSAGE =
    "前回のアップロード待ちの一覧を読み込めませんでした。録画を確認して、もう一度「提供を承認」を押してくださ"
    "い。";
// The approval's own message for bytes that changed after the person approved them.
inline constexpr const char* QUEUE_CHANGED_MESSAGE =
    "承認後に録画の内容が変わりました。もう一度確認して承認してください。";

enum class QueueStep { waiting, uploading, cleaning, done };

struct QueuedApproval {
    std::string unit_id;
    std::string approval_event_id;
    std::string files_sha256;  // the digest the service recorded the approval for
    QueueStep step = QueueStep::waiting;
    int percentage = 0;        // of the upload's bytes, while uploading
    bool interrupted = false;  // its upload had started before the program last ended

    bool operator==(const QueuedApproval&) const = default;
};

class UploadQueue {
  public:
    // Appends an approval at the end. A finished entry of the same unit is forgotten first; a unit still
    // waiting or running is a programming error (std::logic_error), as is a malformed approval
    // (std::invalid_argument).
    void add(QueuedApproval approval);
    // Removes an approval whose upload has not started; false (and nothing changed) otherwise.
    bool take_back(const std::string& unit_id);
    // Marks the oldest waiting approval as uploading and returns it; nothing while one runs or none waits.
    std::optional<QueuedApproval> start_next();
    // The running approval's step and percentage (0..100, clamped); other units are left alone.
    void set_step(const std::string& unit_id, QueueStep step, int percentage = 0);
    // The running approval ends: kept as done after a verified upload, else removed from the queue.
    void finish(const std::string& unit_id, bool done);
    // Removes an approval that has not run (it dropped out before its upload); false when it is not waiting.
    bool drop(const std::string& unit_id);
    // The running approval, when one runs, goes back to the head of the waiting ones (an interrupted upload,
    // resumed first next time).
    void interrupt_running();

    const QueuedApproval* find(const std::string& unit_id) const;
    const QueuedApproval* running() const;
    std::size_t waiting() const;
    // Something is still to do: an approval waits or runs.
    bool pending() const { return running() != nullptr || waiting() > 0; }
    const std::vector<QueuedApproval>& items() const { return items_; }
    // Forgets the finished entries (their rows have served their purpose).
    void forget_done();
    void clear() { items_.clear(); }

    // "待機中", "アップロード中 42%", "端末から削除中" or "完了".
    static std::string label(const QueuedApproval& approval);

    // What is still to do, in order: the running approval (marked interrupted) and the waiting ones.
    Json to_json(const std::string& site_id) const;
    // The whole file is checked: one bad member, a duplicate unit or another site's file makes it unreadable
    // (ImportFailure with QUEUE_UNREADABLE_MESSAGE). Every entry comes back waiting.
    static UploadQueue from_json(const Json& value, const std::string& site_id);

  private:
    std::vector<QueuedApproval> items_;
};

// The queue file of a site: UPLOAD_QUEUE_FILE in the site's upload folder under `root`.
std::filesystem::path upload_queue_path(const SiteProfile& profile, const std::filesystem::path& root);

// Writes what is still to do with write_private_json, or removes the file when nothing is; a half-written
// file never replaces the previous one. Raises ImportFailure or passes on file-system errors.
void save_upload_queue(const std::filesystem::path& path, const UploadQueue& queue,
                       const std::string& site_id);

// The remembered queue; empty when there is no file. The size limit is tested before parsing; a damaged,
// partial or foreign file raises ImportFailure with QUEUE_UNREADABLE_MESSAGE.
UploadQueue load_upload_queue(const std::filesystem::path& path, const std::string& site_id);

// Hashes the recording folder again and raises ImportFailure with QUEUE_CHANGED_MESSAGE unless it is the
// approved unit with exactly the approved files digest; the folder's own failures pass on. Gives the sizes
// and SHA-256 values just taken, for the upload that follows (DriveUploader::upload_recording), so the
// recording is not hashed a second time before it is sent.
RecordingManifest check_approved_bytes(const std::filesystem::path& folder, const QueuedApproval& approval,
                                       const CancelEvent* cancel = nullptr);

// True for a failure that every waiting upload would meet as well, so the queue stops rather than dropping
// its approvals one after another: no network or the service unreachable, Drive unreachable or not taking
// bytes, an answer that is not the service's (a proxy's page), the session expired or gone. A failure of one
// recording (its bytes changed, Drive or the service refused that upload) is not one of them.
bool stops_every_upload(std::string_view message);

}  // namespace merovane
