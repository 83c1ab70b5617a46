#include "e2/wifi_config.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "e2/wifi_protocol.h"
#include "platform/fs.h"
#include "platform/os.h"

namespace merovane::e2::wifi {

namespace fs = std::filesystem;

namespace {

// The file holds the secret shared with the E2, so nobody but its owner may read or change it, as with the
// session token. A file of the user's own is put right (owner read and write only); one of another owner that
// others can reach is refused. Windows expresses this by access lists, which the profile folder provides.
void protect_secret(const fs::path& path, fs::perms permissions) {
    if constexpr (platform::CURRENT_OS != platform::Os::windows) {
        constexpr fs::perms others = fs::perms::group_all | fs::perms::others_all;
        if ((permissions & others) == fs::perms::none) return;
        std::error_code error;
        if (!platform::owned_by_current_user(path)) throw ImportFailure(CONFIG_UNREADABLE_MESSAGE);
        fs::permissions(path, permissions & ~others & ~fs::perms::owner_exec, fs::perm_options::replace,
                        error);
        if (error) throw ImportFailure(CONFIG_UNREADABLE_MESSAGE);
    }
}

}  // namespace

std::optional<ReceiverConfig> read_config(const fs::path& path, const std::string& site_id) {
    std::error_code error;
    if (platform::is_link(path)) return std::nullopt;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) return std::nullopt;
    const auto size = fs::file_size(path, error);
    if (error || size > MAX_CONFIG_BYTES) return std::nullopt;
    protect_secret(path, status.permissions());

    Json value;
    try {
        value = json_text::read_file_strict(path, MAX_CONFIG_BYTES);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(CONFIG_UNREADABLE_MESSAGE);
    } catch (const fs::filesystem_error&) {
        throw ImportFailure(CONFIG_UNREADABLE_MESSAGE);
    }
    const auto text = [&](const char* name) -> const std::string* {
        auto found = value.find(name);
        return found != value.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    if (!value.is_object()) throw ImportFailure(CONFIG_INVALID_MESSAGE);
    const std::string* schema = text("schema");
    const std::string* site = text("site_id");
    const std::string* token = text("token");
    auto port = value.find("port");
    const bool port_ok = port != value.end() && port->is_number_integer() && *port >= 1 && *port <= 65535;
    if (schema == nullptr || *schema != CONFIG_SCHEMA || site == nullptr || *site != site_id || !port_ok ||
        token == nullptr || !is_token(*token)) {
        throw ImportFailure(CONFIG_INVALID_MESSAGE);
    }
    return ReceiverConfig{*site, static_cast<std::uint16_t>(port->get<std::int64_t>()), *token};
}

}  // namespace merovane::e2::wifi
