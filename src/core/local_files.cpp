/*
 * Checks that a recording folder holds exactly the files its metadata lists and, on request, that
 * their contents match known digests. The path overloads open the folder and pass on to the handle
 * overloads, which share validate_held. That function takes the metadata, derives the expected
 * files and folders, walks the tree and compares. verify_local keeps the resulting HeldTree, opens
 * each file through its held folders, compares digests and finally reads metadata.json again.
 */
#include "core/local_files.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/checksum.h"
#include "core/recording.h"
#include "platform/fs.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

constexpr const char* FOLDER_MESSAGE =
    "この録画フォルダを開けません。管理者に保存場所を確認してもらってください。";
constexpr const char* METADATA_MESSAGE = "録画情報を読み込めません。管理者に確認してください。";
constexpr const char* ODD_ENTRY_MESSAGE =
    "録画フォルダに読み込めないファイルが含まれています。管理者に確認してください。";
constexpr const char* FILE_SET_MESSAGE =
    "録画に必要なファイルが揃っていないか、別のファイルが含まれています。管理者に確認してください。";
constexpr const char* EXPECTED_MESSAGE =
    "録画の照合情報がファイル一覧と一致しません。管理者に確認してください。";
constexpr const char* COPY_METADATA_MESSAGE =
    "PCにコピーした録画情報を読み込めません。管理者に確認してください。";
constexpr const char* MISMATCH_METADATA_MESSAGE = "映像と録画情報が一致しません。管理者に確認してください。";

// Matches the bare name at any level of the tree. It is asked only for files, so a folder with
// such a name still counts as an entry.
bool is_desktop_file(const std::string& name) {
    return std::find(DESKTOP_FILES.begin(), DESKTOP_FILES.end(), name) != DESKTOP_FILES.end();
}

using platform::Directory;

// A recording folder's tree as read through held folders: its files and folders by relative path
// ("Camera0/video.mp4"), desktop litter left out, and the held folders in which the expected files are found.
struct HeldTree {
    std::set<std::string> files;
    std::set<std::string> directories;
    // Keyed by the path without a trailing slash, such as "Camera0". The root is not in here;
    // verify_local uses the folder it was given.
    std::map<std::string, Directory, std::less<>> folders;
};

// Walks `folder` (at `prefix` in the tree) through its handle. Only folders where listed files live are
// entered: any other folder already makes the file set wrong, and a hostile tree cannot make the walk deep.
void walk(const Directory& folder, const std::string& prefix,
          const std::set<std::string>& expected_directories, HeldTree& tree) {
    for (const auto& [name, kind] : folder.entries()) {
        const std::string relative = prefix + name;
        if (kind == Directory::Kind::directory) {
            // Recorded before the test below, so an unexpected folder, even an empty one, still
            // makes the comparison in validate_held fail.
            tree.directories.insert(relative);
            if (!expected_directories.contains(relative)) continue;
            Directory child;
            try {
                // Opened by name relative to the held parent, not by a full path that is resolved
                // anew.
                child = folder.open_existing(name);
            } catch (const fs::filesystem_error&) {
                // Replaced by a link or something else since it was listed.
                throw ImportFailure(ODD_ENTRY_MESSAGE);
            }
            // The child is walked first and moved into the map afterwards, since the move gives
            // its handle away.
            walk(child, relative + "/", expected_directories, tree);
            tree.folders.emplace(relative, std::move(child));
        } else if (kind == Directory::Kind::file) {
            if (!is_desktop_file(name)) tree.files.insert(relative);
        } else {
            // An entry that is neither a file nor a folder ends the walk at once, whatever its
            // name.
            throw ImportFailure(ODD_ENTRY_MESSAGE);
        }
    }
}

// metadata.json of a held folder: a regular non-link file of at most 1 MiB holding UTF-8 JSON.
std::optional<Json> read_folder_metadata(const Directory& folder) {
    try {
        const auto bytes = read_small_file(folder, "metadata.json", MAX_METADATA_BYTES);
        // Too large, not JSON and unreadable all end as an empty result, which validate_held
        // reports with one message.
        if (!bytes) return std::nullopt;
        return json_text::parse_strict(*bytes, MAX_METADATA_BYTES);
    } catch (const json_text::ParseError&) {
        return std::nullopt;
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

Directory open_folder(const fs::path& directory) {
    try {
        return Directory::open(directory);
    } catch (const fs::filesystem_error&) {
        throw ImportFailure(FOLDER_MESSAGE);
    }
}

// validate_local_files, giving the held tree for reading the files it checked.
std::pair<Json, HeldTree> validate_held(const Directory& folder, const std::optional<Json>& metadata) {
    Json used;
    // Metadata from the caller takes the place of the folder's own; metadata.json is then checked
    // only for presence, if listed.
    if (metadata) {
        used = *metadata;
    } else {
        auto read = read_folder_metadata(folder);
        if (!read) throw ImportFailure(METADATA_MESSAGE);
        used = std::move(*read);
    }
    const std::vector<std::string> listed = recording_files(used);
    // As sets, the lists compare regardless of order.
    std::set<std::string> expected_files(listed.begin(), listed.end());
    std::set<std::string> expected_directories;
    for (const auto& name : listed) {
        // Adds every parent folder of a file, not just the nearest: "a/b/c.mp4" expects "a" and
        // "a/b".
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            expected_directories.insert(name.substr(0, slash));
        }
    }
    HeldTree tree;
    walk(folder, "", expected_directories, tree);
    // Equality works both ways, so a missing entry fails just as an extra one does.
    if (tree.files != expected_files || tree.directories != expected_directories)
        throw ImportFailure(FILE_SET_MESSAGE);
    // Moving the tree out keeps its folder handles open for verify_local.
    return {std::move(used), std::move(tree)};
}

}  // namespace

std::optional<std::string> read_small_file(const Directory& folder, const std::string& name,
                                           std::size_t limit) {
    auto file = folder.open_read(name);
    // One byte beyond the limit is enough to tell too large from just fitting: with a limit of 1
    // MiB a 2 MiB file fills 1048577 bytes and gives nothing. An empty file gives an empty string,
    // which is a result and not a failure.
    std::string bytes(std::min<std::uint64_t>(file.size(), limit) + 1, '\0');
    bytes.resize(file.read(bytes.data(), bytes.size()));
    if (bytes.size() > limit) return std::nullopt;
    return bytes;
}

Json validate_local_files(const fs::path& directory, const std::optional<Json>& metadata) {
    // The temporary handle lives until the inner call returns, so the folder stays open for the
    // whole check.
    return validate_local_files(open_folder(directory), metadata);
}

Json validate_local_files(const Directory& folder, const std::optional<Json>& metadata) {
    return validate_held(folder, metadata).first;
}

void verify_local(const fs::path& directory, const std::map<std::string, std::string>& expected,
                  const Json& metadata, const CancelEvent* cancel_event) {
    // Without known digests, every listed file is read and hashed.
    verify_local(open_folder(directory), expected, metadata, cancel_event, nullptr);
}

void verify_local(const fs::path& directory, const std::map<std::string, std::string>& expected,
                  const Json& metadata, const CancelEvent* cancel_event,
                  const std::map<std::string, std::string>* local_digests) {
    verify_local(open_folder(directory), expected, metadata, cancel_event, local_digests);
}

void verify_local(const Directory& folder, const std::map<std::string, std::string>& expected,
                  const Json& metadata, const CancelEvent* cancel_event,
                  const std::map<std::string, std::string>* local_digests) {
    // Runs before any hashing, so a wrong file set fails early. The tree must outlive the loop
    // below, because `parent` refers into it.
    const HeldTree tree = validate_held(folder, metadata).second;
    const std::vector<std::string> listed = recording_files(metadata);
    std::set<std::string> names(listed.begin(), listed.end());
    std::set<std::string> expected_names;
    for (const auto& [name, value] : expected) expected_names.insert(name);
    // From here on each listed name has an expected digest, so `expected.at(name)` below cannot
    // throw.
    if (names != expected_names) throw ImportFailure(EXPECTED_MESSAGE);
    for (const auto& name : listed) {
        const std::string mismatch =
            "録画データが元のファイルと一致しません（" + name + "）。管理者に確認してください。";
        // Every listed file is opened, through the folder that was just listed, even when its digest is
        // known: it must still be a regular file there.
        const auto slash = name.rfind('/');
        // The lookup needs no test for a missing key: validate_held has entered every folder that
        // holds a listed file. "Camera0/video.mp4" opens "video.mp4" in the folder kept as
        // "Camera0", while a name without a slash opens in the root.
        const Directory& parent =
            slash == std::string::npos ? folder : tree.folders.find(name.substr(0, slash))->second;
        platform::File file;
        try {
            file = parent.open_read(slash == std::string::npos ? name : name.substr(slash + 1));
        } catch (const fs::filesystem_error&) {
            throw ImportFailure(mismatch);
        }
        // A digest the caller already has saves reading the whole file again; a name absent from
        // that map is hashed here, with the cancel event passed along.
        const std::string actual = local_digests != nullptr && local_digests->contains(name)
                                       ? local_digests->at(name)
                                       : checksum(file, cancel_event);
        if (actual != expected.at(name)) throw ImportFailure(mismatch);
    }
    // The digests say nothing about the `metadata` argument itself, so the folder's own
    // metadata.json is parsed and compared with it.
    Json again;
    try {
        const auto bytes = read_small_file(folder, "metadata.json", MAX_METADATA_BYTES);
        if (!bytes) throw ImportFailure(COPY_METADATA_MESSAGE);
        again = json_text::parse_strict(*bytes, MAX_METADATA_BYTES);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(COPY_METADATA_MESSAGE);
    }
    validate_metadata(again);
    // Compared as data, so a different member order or layout in the file is no mismatch.
    if (!json_text::equal(again, metadata)) throw ImportFailure(MISMATCH_METADATA_MESSAGE);
}

}  // namespace merovane
