// The desktop session token on disk: one file holding the token's ASCII characters and nothing else, replaced
// atomically through an exclusive owner-only (0600) temporary file. A link at the file's name is removed on
// load, never followed, and content that is not a valid token is deleted, so a bad file signs the user out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace merovane {

inline constexpr std::size_t MIN_SESSION_TOKEN_CHARACTERS = 32;
inline constexpr std::size_t MAX_SESSION_TOKEN_CHARACTERS = 4096;

inline constexpr const char* TOKEN_UNREADABLE_MESSAGE =
    "ログイン情報を読み込めませんでした。保存先を確認してください。";
inline constexpr const char* TOKEN_INVALID_MESSAGE =
    "ログイン情報を確認できませんでした。設定からもう一度ログインしてください。";

// 32 to 4096 characters, all ASCII, none of them white space (blank, tab, LF, VT, FF, CR, 0x1C to 0x1F).
bool is_valid_session_token(std::string_view token);

// Stateless apart from its path: every call reads or writes the disk, so several threads may use one store.
class SessionStore {
  public:
    // `path` absent: "session.token" in the settings folder.
    explicit SessionStore(std::optional<std::filesystem::path> path = std::nullopt);

    const std::filesystem::path& path() const { return path_; }

    // The stored token, or nothing when there is none (also after removing a link or an invalid file).
    // ImportFailure (TOKEN_UNREADABLE_MESSAGE) when the file exists but cannot be read, or is not a regular
    // file (a FIFO there is refused at once rather than waited on).
    std::optional<std::string> load() const;

    // ImportFailure (TOKEN_INVALID_MESSAGE) for an invalid token, before anything is written. Creates the
    // folder when missing; file-system errors pass on as std::filesystem::filesystem_error.
    void save(const std::string& token) const;

    // Deletes the file when it exists.
    void clear() const;

  private:
    std::filesystem::path path_;
};

}  // namespace merovane
