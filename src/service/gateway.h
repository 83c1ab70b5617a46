// The client of the service's site-scoped API for one site and one session token: what Drive holds,
// approvals, upload preparation and verification. Every call carries the token and the site, maps the
// service's answers to the operation's own message, and never retries (retrying is the caller's business).
// Made for one job and used by its thread; the HTTP client underneath is the account's and is shared by
// concurrent jobs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/errors.h"
#include "core/json_text.h"
#include "core/recording.h"
#include "service/http_client.h"

namespace merovane {

inline constexpr const char* SESSION_EXPIRED_MESSAGE =
    "ログインの有効期限が切れました。設定からもう一度ログインしてください。";
inline constexpr const char* DRIVE_RECORDINGS_MESSAGE =
    "Google Driveの録画情報を読み込めませんでした。もう一度接続してください。";
inline constexpr const char* PREPARE_UPLOAD_MESSAGE =
    "Google Driveへの保存を準備できませんでした。しばらくしてからやり直してください。";
inline constexpr const char* VERIFY_UPLOAD_MESSAGE =
    "Google Drive上の保存結果を確認できませんでした。もう一度お試しください。";
inline constexpr const char* CREATE_APPROVAL_MESSAGE =
    "提供承認を開始できませんでした。通信状態を確認し、もう一度お試しください。";
inline constexpr const char* AGREEMENTS_NOT_READY_MESSAGE =
    "提供に必要な同意書を確認できませんでした。管理者に確認してください。";
inline constexpr const char* COMPLETE_APPROVAL_MESSAGE =
    "提供承認を記録できませんでした。もう一度お試しください。";

// The `files` array the service takes: one {"path", "bytes", "sha256"} per file, sorted by path in code point
// order (the map's byte order, since paths are UTF-8).
Json service_file_list(const FileDigests& files);

class MerovaneGateway {
  public:
    MerovaneGateway(std::string api_origin, std::shared_ptr<HttpClient> session, std::string token,
                    std::string site_id);

    const std::string& api_origin() const { return api_origin_; }
    const std::shared_ptr<HttpClient>& session() const { return session_; }
    const std::string& token() const { return token_; }
    const std::string& site_id() const { return site_id_; }

    // POST /api/v1/drive-recordings with the ids in ascending order; the answer's `recordings` array as sent.
    Json current_recordings(const std::set<std::string>& unit_ids,
                            const CancelEvent* cancel_event = nullptr) const;

    // POST /api/v1/drive-uploads; the answer object as sent.
    Json prepare_upload(const std::string& unit_id, const std::string& files_sha256, const FileDigests& files,
                        const std::string& approval_event_id,
                        const CancelEvent* cancel_event = nullptr) const;

    // POST /api/v1/drive-uploads/{attempt_id}/verify; the answer object as sent.
    Json verify_upload(const std::string& attempt_id, const CancelEvent* cancel_event = nullptr) const;

    // POST /api/v1/approval-requests; the answer object as sent. A 409 `agreements_not_ready` has its own
    // message.
    Json create_approval(const std::string& unit_id, const std::string& files_sha256,
                         const FileDigests& files, const CancelEvent* cancel_event = nullptr) const;

    // POST /api/v1/approval-requests/{approval_id}/desktop-complete; the answer object as sent.
    Json complete_approval(const std::string& approval_id, const CancelEvent* cancel_event = nullptr) const;

  private:
    struct Operation {
        Operation(std::string path, std::optional<Json> body, const char* failure_message)
            : path(std::move(path)), body(std::move(body)), failure_message(failure_message) {}
        std::string path;
        std::optional<Json> body;
        const char* failure_message;
        std::chrono::milliseconds connect_timeout{10'000};
        std::chrono::milliseconds read_timeout{60'000};
        std::map<std::string, const char*> code_messages;
    };
    Json request(const Operation& operation, const CancelEvent* cancel_event) const;

    std::string api_origin_;
    std::shared_ptr<HttpClient> session_;
    std::string token_;
    std::string site_id_;
};

}  // namespace merovane
