/*
 * Keeps the saved progress of one recording's upload as a JSON journal in the site's state folder.
 * Constructing an UploadJournal either reopens the existing journal, provided its files still
 * match the manifest, or builds a new one with no file marked as sent and saves it. Reading and
 * saving both go through validate_state, so the same rules hold in both directions. Between saves
 * the caller edits the public value directly. pending_unit_ids walks the same folder to find the
 * journals that are not yet completed.
 */
#include "service/upload_state.h"

#include <system_error>
#include <utility>

#include "core/errors.h"
#include "core/recording.h"
#include "platform/fs.h"
#include "platform/unicode.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

constexpr const char* SITE_MESSAGE = "事業所の設定に誤りがあります。もう一度ログインしてください。";
constexpr const char* PLACE_MESSAGE =
    "アップロードの履歴を保存できません。管理者にこのPCの保存先を確認してもらってください。";
constexpr const char* OPEN_MESSAGE = "アップロードの履歴を開けません。管理者に確認してください。";
constexpr const char* UNREADABLE_MESSAGE = "アップロードの履歴を読み込めません。管理者に確認してください。";
constexpr const char* DIGEST_MESSAGE =
    "以前アップロードしたファイル一覧を確認できません。管理者に確認してください。";
constexpr const char* CHANGED_MESSAGE =
    "録画の内容が前回のアップロード時から変わっています。管理者に確認してください。";
// The files digest's own message, also used for a unit id that cannot name a journal file.
constexpr const char* FILE_LIST_MESSAGE =
    "撮影単位のファイル一覧を作成できません。管理者に確認してください。";

// A null pointer means the key is absent. A member present as JSON null gives a pointer to that
// null, so callers that accept both must test for both.
const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool is_text(const Json* value, const std::string& expected) {
    return value != nullptr && value->is_string() && value->get<std::string>() == expected;
}

bool is_boolean(const Json* value) {
    return value != nullptr && value->is_boolean();
}

// Members that may be missing or null, and otherwise must be text (non-empty when `non_empty`).
bool is_optional_text(const Json* value, bool non_empty) {
    if (value == nullptr || value->is_null()) return true;
    return value->is_string() && !(non_empty && value->get_ref<const std::string&>().empty());
}

// The unsigned test comes first because is_number_integer is also true for unsigned values, and a
// very large one read as int64_t could turn negative. 0, -1 and 3.0 are all refused, so a journal
// cannot list an empty file.
bool is_positive_integer(const Json* value) {
    if (value == nullptr) return false;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0;
    return value->is_number_integer() && value->get<std::int64_t>() > 0;
}

bool is_hash_text(const Json* value) {
    return value != nullptr && value->is_string() && is_hash(value->get_ref<const std::string&>());
}

bool valid_file_entry(const Json& entry) {
    return entry.is_object() && is_positive_integer(member(entry, "size")) &&
           is_hash_text(member(entry, "sha256")) && is_boolean(member(entry, "uploaded")) &&
           is_optional_text(member(entry, "session"), false);
}

// The journal's files and the manifest name the same files with the same sizes and SHA-256 values.
bool same_files(const Json& files, const Json& manifest) {
    // Equal counts plus every journal name found in the manifest prove the two name sets equal,
    // because object keys are unique. With a and b against a and c, the counts agree but b is not
    // found.
    if (!manifest.is_object() || files.size() != manifest.size()) return false;
    for (auto it = files.begin(); it != files.end(); ++it) {
        auto other = manifest.find(it.key());
        if (other == manifest.end() || !other->is_object()) return false;
        const Json* size = member(*other, "size");
        const Json* sha256 = member(*other, "sha256");
        // The journal side has passed validate_state, so at() finds its members. The manifest
        // comes straight from the caller, hence the null tests first.
        if (size == nullptr || sha256 == nullptr || !json_text::equal(it.value().at("size"), *size) ||
            !json_text::equal(it.value().at("sha256"), *sha256)) {
            return false;
        }
    }
    return true;
}

}  // namespace

fs::path state_directory(const SiteProfile& profile, const std::optional<fs::path>& root) {
    // The site id becomes a folder name; one that is not a well-formed id could climb out of the root.
    if (!is_site_id(profile.site_id)) throw ImportFailure(SITE_MESSAGE);
    const fs::path directory = (root ? *root : settings_file("uploads")) / profile.site_id;
    if (has_unsafe_link(directory)) throw ImportFailure(PLACE_MESSAGE);
    return directory;
}

const Json& validate_state(const Json& value, const SiteProfile& profile,
                           const std::optional<std::string>& unit_id) {
    const auto unreadable = [] { return ImportFailure(UNREADABLE_MESSAGE); };
    if (!value.is_object()) throw unreadable();
    const Json* stored_unit = member(value, "unit_id");
    // The order of these tests matters: get_ref on a missing or non-text unit_id would fail with
    // something other than ImportFailure, so presence and type are settled before it is reached.
    if (!is_text(member(value, "schema"), UPLOAD_STATE_SCHEMA) ||
        !is_text(member(value, "site_id"), profile.site_id) || stored_unit == nullptr ||
        !stored_unit->is_string() || (unit_id && !is_text(stored_unit, *unit_id)) ||
        !is_unit_id(stored_unit->get_ref<const std::string&>()) || !is_boolean(member(value, "completed"))) {
        throw unreadable();
    }
    const Json* files = member(value, "files");
    const Json* stored_digest = member(value, "files_sha256");
    // The number of files is bounded before the loop below looks at each entry.
    if (!is_hash_text(stored_digest) || files == nullptr || !files->is_object() || files->empty() ||
        files->size() > MAX_RECORDING_FILES) {
        throw unreadable();
    }
    // attempt_id and folder_id may be null until they are known, but not empty text. An entry's
    // session is checked more loosely and may be empty.
    if (!is_optional_text(member(value, "attempt_id"), true) ||
        !is_optional_text(member(value, "folder_id"), true)) {
        throw unreadable();
    }
    for (const auto& entry : *files) {
        if (!valid_file_entry(entry)) throw unreadable();
    }
    // Every member can be well-formed while the digest was edited by hand: recompute it from the entries.
    const std::string digest = unit_files_sha256(stored_unit->get_ref<const std::string&>(), *files);
    // The constructor computes this digest from the manifest, whose entries need only size and
    // sha256. It must come out the same here from entries that also carry session and uploaded, so
    // progress marks must not influence it.
    if (digest != stored_digest->get_ref<const std::string&>()) throw ImportFailure(DIGEST_MESSAGE);
    return value;
}

Json read_state(const fs::path& path, const SiteProfile& profile, const std::optional<std::string>& unit_id) {
    std::error_code error;
    // A missing file fails the regular-file test, so file_size, which throws, is not reached and
    // the caller gets OPEN_MESSAGE. symlink_status looks at the path itself rather than at a
    // link's target.
    if (platform::is_link(path) || !fs::is_regular_file(fs::symlink_status(path, error)) ||
        fs::file_size(path) > MAX_UPLOAD_STATE_BYTES) {
        throw ImportFailure(OPEN_MESSAGE);
    }
    Json value;
    try {
        // The limit is passed to the reader as well, because the file may have grown since its
        // size was tested.
        value = json_text::read_file_strict(path, MAX_UPLOAD_STATE_BYTES);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(UNREADABLE_MESSAGE);
    }
    validate_state(value, profile, unit_id);
    return value;
}

std::set<std::string> pending_unit_ids(const SiteProfile& profile, const std::optional<fs::path>& root) {
    const fs::path directory = state_directory(profile, root);
    std::set<std::string> pending;
    std::error_code error;
    // directory_iterator would throw on a missing folder, so this case returns first.
    if (!fs::exists(fs::symlink_status(directory, error))) return pending;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = platform::path_to_utf8(entry.path().filename());
        // The length test keeps the subtraction from wrapping and skips a file named just ".json".
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const std::string stem = name.substr(0, name.size() - 5);
        if (!is_unit_id(stem)) continue;
        try {
            // Passing the stem makes the stored unit_id match the file name, so a journal copied
            // under another id is not reported. Validation has already proved completed to be a
            // boolean.
            if (!read_state(entry.path(), profile, stem)["completed"].get<bool>()) pending.insert(stem);
        } catch (const ImportFailure&) {
            // An unreadable journal cannot be resumed; the upload of that recording reports it when started.
        } catch (const std::system_error&) {
        }
    }
    return pending;
}

UploadJournal::UploadJournal(SiteProfile profile, const std::string& unit_id, const Json& manifest,
                             const std::optional<fs::path>& root)
    : profile_(std::move(profile)), root_(root) {
    // The unit id names the journal file, so it must be a well-formed id before any path is built from it.
    if (!is_unit_id(unit_id)) throw ImportFailure(FILE_LIST_MESSAGE);
    // The profile parameter has been moved from by now, so the members are used from here on.
    path_ = state_directory(profile_, root_) / (unit_id + ".json");
    std::error_code error;
    // A link counts as existing even when its target is gone. It then reaches read_state and is
    // refused there, instead of being taken as a free place for a new journal.
    if (platform::is_link(path_) || fs::exists(fs::symlink_status(path_, error))) {
        value = read_state(path_, profile_, unit_id);
        if (!same_files(value["files"], manifest)) throw ImportFailure(CHANGED_MESSAGE);
        // The saved sessions and uploaded marks are kept as they were, and nothing is written on
        // this path.
        return;
    }
    const std::string digest = unit_files_sha256(unit_id, manifest);
    Json files = Json::object();
    for (auto it = manifest.begin(); it != manifest.end(); ++it) {
        files[it.key()] = Json{{"size", it.value().at("size")},
                               {"sha256", it.value().at("sha256")},
                               {"session", nullptr},
                               {"uploaded", false}};
    }
    value = Json{{"schema", UPLOAD_STATE_SCHEMA},
                 {"site_id", profile_.site_id},
                 {"unit_id", unit_id},
                 {"files_sha256", digest},
                 {"attempt_id", nullptr},
                 {"folder_id", nullptr},
                 {"completed", false},
                 {"files", std::move(files)}};
    // Saving validates the new journal first, so a manifest with a file of size 0 is refused
    // before anything is written.
    save();
}

// unit_id must stay as the constructor set it, because the next opening compares it with the
// file's name and refuses a mismatch.
void UploadJournal::save() const {
    validate_state(value, profile_);
    // path_ is already known, but asking again repeats the link check just before writing.
    const fs::path directory = state_directory(profile_, root_);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(directory, error))) {
        // create_directories takes no permissions, so it makes just the parents; the site's own
        // folder is created separately with mode 0700.
        if (directory.has_parent_path()) fs::create_directories(directory.parent_path());
        platform::create_directory(directory, 0700);
    }
    write_private_json(path_, value);
}

}  // namespace merovane
