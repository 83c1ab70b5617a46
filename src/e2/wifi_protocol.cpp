/*
 * Reads one request header line by line from a fixed buffer, checks the shared token before acting
 * on the verb, and formats the reply line. Reading ahead for a line may also take in bytes of the
 * body, so the body must be read through the same RequestReader, after the header.
 */
#include "e2/wifi_protocol.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"

namespace merovane::e2::wifi {

bool is_token(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool token_matches(std::string_view line, std::string_view token) {
    // Every byte of the token is visited whatever the line holds; the length of the line is no secret (a
    // token is always 64 characters), only its content is.
    unsigned char difference = line.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token.size(); ++i) {
        // A short line is padded with zeros; the length test above has already set a bit, so
        // padding cannot produce a match.
        const unsigned char given = i < line.size() ? static_cast<unsigned char>(line[i]) : 0;
        difference |= static_cast<unsigned char>(given ^ static_cast<unsigned char>(token[i]));
    }
    // The volatile object makes the whole accumulated byte observable, so the loop cannot be
    // reduced to a test that stops at the first difference.
    volatile unsigned char result = difference;
    return result == 0;
}

std::string RequestReader::read_line() {
    std::size_t scanned = 0;
    for (;;) {
        const char* begin = buffer_.data() + start_;
        const std::size_t held = end_ - start_;
        if (const void* lf = std::memchr(begin + scanned, '\n', held - scanned)) {
            const std::size_t length = static_cast<const char*>(lf) - begin;
            std::string line(begin, length);
            start_ += length + 1;
            if (std::any_of(line.begin(), line.end(),
                            [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
                throw ImportFailure(REQUEST_UNREADABLE_MESSAGE);
            return line;
        }
        scanned = held;
        // The longest line is 1023 characters and its LF. Without this test a full buffer would
        // ask the source for zero bytes.
        if (held == MAX_LINE) throw ImportFailure(REQUEST_UNREADABLE_MESSAGE);  // no LF within the limit
        // Moves the unread bytes to the front to make room: with start_ 1000 and end_ 1024, 24
        // bytes move and 1000 become free. `scanned` counts from start_, so it stays valid.
        if (start_ > 0) {
            std::memmove(buffer_.data(), begin, held);
            start_ = 0;
            end_ = held;
        }
        const std::size_t got = source_.read(buffer_.data() + end_, MAX_LINE - end_);
        if (got == 0) throw ImportFailure(REQUEST_UNREADABLE_MESSAGE);
        end_ += got;
    }
}

std::size_t RequestReader::read(char* buffer, std::size_t size) {
    // Gives only what is buffered, even if more was asked for; the source is read once the buffer
    // is empty.
    if (start_ < end_) {
        const std::size_t n = std::min(size, end_ - start_);
        std::memcpy(buffer, buffer_.data() + start_, n);
        start_ += n;
        return n;
    }
    return source_.read(buffer, size);
}

namespace {

// Decimal digits only; the value saturates just above MAX_FILE_SIZE.
bool read_size(const std::string& line, std::uint64_t& size) {
    if (line.empty()) return false;
    std::uint64_t value = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return false;
        // Capping at each digit keeps the value from overflowing however long the line is, and a
        // later non-digit is still refused.
        value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), MAX_FILE_SIZE + 1);
    }
    size = value;
    return true;
}

}  // namespace

Request read_request(RequestReader& reader, std::string_view token,
                     const std::function<void()>& authenticated) {
    const std::string verb = reader.read_line();
    const std::string secret = reader.read_line();
    if (!token_matches(secret, token)) throw ImportFailure(AUTH_MESSAGE);
    if (authenticated) authenticated();

    Request request;
    if (verb == FILE_VERB || verb == CHECK_FILE_VERB) {
        request.verb = verb == FILE_VERB ? Verb::file : Verb::check_file;
        request.name = reader.read_line();
        request.relative_path = reader.read_line();
        const std::string size = reader.read_line();
        request.sha256 = reader.read_line();
        // Only the closing empty line and the size's digits are checked here; the other fields are
        // returned as received, and a size over the limit comes back as MAX_FILE_SIZE + 1.
        if (!reader.read_line().empty() || !read_size(size, request.size))
            throw ImportFailure(FILE_HEADER_MESSAGE);
    } else if (verb == FINISH_VERB) {
        request.verb = Verb::finish_recording;
        request.name = reader.read_line();
        request.manifest = reader.read_line();
        if (!reader.read_line().empty()) throw ImportFailure(FINISH_HEADER_MESSAGE);
    } else {
        throw ImportFailure(VERB_MESSAGE);
    }
    return request;
}

std::string response_line(std::string_view word, std::string_view digest) {
    std::string line(word);
    if (!digest.empty()) {
        line += ' ';
        line += digest;
    }
    line += '\n';
    return line;
}

}  // namespace merovane::e2::wifi
