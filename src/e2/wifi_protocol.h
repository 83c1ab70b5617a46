// The line protocol of the E2 Wi-Fi receiver: one request per TCP connection, read through a bounded buffer.
// Lines are ASCII, end with one LF (a CR stays part of the line) and are at most MAX_LINE bytes with their
// LF; the token is compared in constant time before anything else of the request is looked at. The reader
// never holds more than MAX_LINE bytes of the peer's data, so a hostile peer costs a fixed amount of memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace merovane::e2::wifi {

inline constexpr std::uint16_t DEFAULT_PORT = 45820;
inline constexpr std::size_t MAX_LINE = 1024;                    // the longest line, LF included
inline constexpr std::uint64_t MAX_FILE_SIZE = 274877906944ULL;  // 256 GiB

inline constexpr std::string_view FILE_VERB = "MEROVANE-E2-FILE 1";
inline constexpr std::string_view CHECK_FILE_VERB = "MEROVANE-E2-CHECK-FILE 1";
inline constexpr std::string_view FINISH_VERB = "MEROVANE-E2-FINISH-RECORDING 1";

inline constexpr std::string_view FILE_VERIFIED = "PC_FILE_VERIFIED";
inline constexpr std::string_view FILE_MISSING = "FILE_MISSING";
inline constexpr std::string_view RECORDING_VERIFIED = "PC_RECORDING_VERIFIED";
inline constexpr std::string_view DRIVE_VERIFIED = "GOOGLE_DRIVE_UPLOAD_VERIFIED";
inline constexpr std::string_view REJECTED = "REQUEST_REJECTED";

inline constexpr const char* REQUEST_UNREADABLE_MESSAGE = "Wi-Fi受信の要求を読み込めません。";
inline constexpr const char* AUTH_MESSAGE = "Wi-Fi受信の認証に失敗しました。";
inline constexpr const char* VERB_MESSAGE = "Wi-Fi受信の要求を確認できません。";
inline constexpr const char* FILE_HEADER_MESSAGE = "Wi-Fi受信のファイル情報を確認できません。";
inline constexpr const char* FINISH_HEADER_MESSAGE = "Wi-Fi受信の録画情報を確認できません。";

// Exactly 64 lowercase hexadecimal characters.
bool is_token(std::string_view text);

// True when `line` equals `token`; the time taken depends only on the token's length, never on where the two
// first differ.
bool token_matches(std::string_view line, std::string_view token);

// Where request bytes come from. read() waits for at least one byte and gives how many it stored (0: the peer
// closed its side); a time limit or a broken connection is thrown as std::system_error.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

enum class Verb { file, check_file, finish_recording };

// A request header as read from the wire; fields a verb does not carry stay empty.
struct Request {
    Verb verb = Verb::file;
    std::string name;
    std::string relative_path;
    std::uint64_t size = 0;  // saturates above MAX_FILE_SIZE, so any digit string stays "too large"
    std::string sha256;
    std::string manifest;
};

// Reads protocol lines, then hands out the body: bytes that arrived with the header first, then the source's.
class RequestReader : public ByteSource {
  public:
    explicit RequestReader(ByteSource& source) : source_(source) {}

    // One line without its LF. Raises ImportFailure(REQUEST_UNREADABLE_MESSAGE) when the peer closed before a
    // LF, the line is longer than MAX_LINE with its LF, or holds a byte outside ASCII.
    std::string read_line();

    // The body after the header.
    std::size_t read(char* buffer, std::size_t size) override;

  private:
    ByteSource& source_;
    std::array<char, MAX_LINE> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Reads and checks the header in the order that keeps a stranger from getting anything done: verb line and
// token line, the token comparison, then the lines of the verb. Raises ImportFailure with the message of what
// failed; nothing past line 2 is read when the token differs. `authenticated` is called once the token
// compared equal, before anything else is read.
Request read_request(RequestReader& reader, std::string_view token,
                     const std::function<void()>& authenticated = {});

// The one response line, LF included.
std::string response_line(std::string_view word, std::string_view digest = {});

}  // namespace merovane::e2::wifi
