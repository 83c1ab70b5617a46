#include "service/session_store.h"

#include <system_error>

#include "core/errors.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "storage/settings.h"

namespace merovane {

namespace fs = std::filesystem;

bool is_valid_session_token(std::string_view token) {
    if (token.size() < MIN_SESSION_TOKEN_CHARACTERS || token.size() > MAX_SESSION_TOKEN_CHARACTERS)
        return false;
    for (unsigned char c : token) {
        if (c >= 0x80) return false;
        const bool white_space = c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
        if (white_space) return false;
    }
    return true;
}

SessionStore::SessionStore(std::optional<fs::path> path)
    : path_(path ? std::move(*path) : settings_file("session.token")) {}

std::optional<std::string> SessionStore::load() const {
    try {
        if (platform::is_link(path_)) {
            // Never read a token through a link someone put there; removing it signs the user out.
            fs::remove(path_);
            return std::nullopt;
        }
        std::optional<platform::File> file;
        try {
            file = platform::File::open_read_regular(path_);
        } catch (const fs::filesystem_error& error) {
            if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
            throw;
        }
        // One byte more than the longest token is enough to know that the content is not one.
        std::string content(MAX_SESSION_TOKEN_CHARACTERS + 1, '\0');
        content.resize(file->read(content.data(), content.size()));
        file->close();
        if (!is_valid_session_token(content)) {
            fs::remove(path_);
            return std::nullopt;
        }
        return content;
    } catch (const fs::filesystem_error&) {
        throw ImportFailure(TOKEN_UNREADABLE_MESSAGE);
    }
}

void SessionStore::save(const std::string& token) const {
    if (!is_valid_session_token(token)) throw ImportFailure(TOKEN_INVALID_MESSAGE);
    const fs::path target = fs::absolute(path_);
    const fs::path folder = target.parent_path();
    // The folder holds the token and the Wi-Fi secret beside it: owner only when this is what creates it.
    create_private_folder(folder);
    const fs::path temporary = folder / ("session-" + platform::random_uuid4_hex());
    bool created = false;
    try {
        auto file = platform::File::create_exclusive(temporary, 0600);
        created = true;
        file.write(token.data(), token.size());
        file.close();
        // rename() replaces whatever stands at the name, a link included, without following it.
        platform::atomic_rename(temporary, target);
    } catch (...) {
        std::error_code ignored;
        if (created) fs::remove(temporary, ignored);
        throw;
    }
}

void SessionStore::clear() const {
    fs::remove(path_);
}

}  // namespace merovane
