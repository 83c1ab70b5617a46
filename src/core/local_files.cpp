#include "core/local_files.h"

#include <algorithm>
#include <set>

#include "core/checksum.h"
#include "core/recording.h"
#include "platform/fs.h"
#include "platform/unicode.h"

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

bool is_desktop_file(const std::string& name) {
    return std::find(DESKTOP_FILES.begin(), DESKTOP_FILES.end(), name) != DESKTOP_FILES.end();
}

std::string generic_relative(const fs::path& path, const fs::path& base) {
    return path.lexically_relative(base).generic_string();
}

// Reads metadata.json of a folder: a regular non-link file of at most 1 MiB holding UTF-8 JSON.
std::optional<Json> read_folder_metadata(const fs::path& directory) {
    const fs::path file = directory / "metadata.json";
    std::error_code error;
    if (platform::is_link(file) || !fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
    try {
        return json_text::read_file_strict(file, MAX_METADATA_BYTES);
    } catch (const json_text::ParseError&) {
        return std::nullopt;
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

}  // namespace

Json validate_local_files(const fs::path& directory, const std::optional<Json>& metadata) {
    std::error_code error;
    if (platform::is_link(directory) || !fs::is_directory(fs::symlink_status(directory, error))) {
        throw ImportFailure(FOLDER_MESSAGE);
    }
    Json used;
    if (metadata) {
        used = *metadata;
    } else {
        auto read = read_folder_metadata(directory);
        if (!read) throw ImportFailure(METADATA_MESSAGE);
        used = std::move(*read);
    }
    const std::vector<std::string> listed = recording_files(used);

    std::set<std::string> files;
    std::set<std::string> directories;
    for (auto it = fs::recursive_directory_iterator(directory); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        const auto status = it->symlink_status();
        if (platform::is_link(path)) throw ImportFailure(ODD_ENTRY_MESSAGE);
        if (fs::is_directory(status)) {
            directories.insert(generic_relative(path, directory));
        } else if (fs::is_regular_file(status)) {
            if (is_desktop_file(platform::path_to_utf8(path.filename()))) continue;
            files.insert(generic_relative(path, directory));
        } else {
            throw ImportFailure(ODD_ENTRY_MESSAGE);
        }
    }
    std::set<std::string> expected_files(listed.begin(), listed.end());
    std::set<std::string> expected_directories;
    for (const auto& name : listed) {
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            expected_directories.insert(name.substr(0, slash));
        }
    }
    if (files != expected_files || directories != expected_directories) throw ImportFailure(FILE_SET_MESSAGE);
    return used;
}

void verify_local(const fs::path& directory, const std::map<std::string, std::string>& expected,
                  const Json& metadata, const CancelEvent* cancel_event) {
    verify_local(directory, expected, metadata, cancel_event, nullptr);
}

void verify_local(const fs::path& directory, const std::map<std::string, std::string>& expected,
                  const Json& metadata, const CancelEvent* cancel_event,
                  const std::map<std::string, std::string>* local_digests) {
    validate_local_files(directory, metadata);
    const std::vector<std::string> listed = recording_files(metadata);
    std::set<std::string> names(listed.begin(), listed.end());
    std::set<std::string> expected_names;
    for (const auto& [name, value] : expected) expected_names.insert(name);
    if (names != expected_names) throw ImportFailure(EXPECTED_MESSAGE);
    for (const auto& name : listed) {
        const fs::path file = directory / fs::u8path(name);
        std::error_code error;
        const std::string mismatch =
            "録画データが元のファイルと一致しません（" + name + "）。管理者に確認してください。";
        if (platform::is_link(file) || !fs::is_regular_file(fs::symlink_status(file, error))) {
            throw ImportFailure(mismatch);
        }
        const std::string actual = local_digests != nullptr && local_digests->contains(name)
                                       ? local_digests->at(name)
                                       : checksum(file, cancel_event);
        if (actual != expected.at(name)) throw ImportFailure(mismatch);
    }
    Json again;
    try {
        again = json_text::read_file_strict(directory / "metadata.json", MAX_METADATA_BYTES);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(COPY_METADATA_MESSAGE);
    }
    validate_metadata(again);
    if (!json_text::equal(again, metadata)) throw ImportFailure(MISMATCH_METADATA_MESSAGE);
}

}  // namespace merovane
