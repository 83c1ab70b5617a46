#include "e2/usb_recording.h"

#include <algorithm>
#include <set>

#include "core/recording.h"
#include "core/shell_quote.h"
#include "core/text.h"

namespace merovane::e2 {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t MAX_DESCRIPTION_BYTES = 16 * 1024 * 1024;

bool is_native_file(std::string_view path) {
    return std::find(NATIVE_FILES.begin(), NATIVE_FILES.end(), path) != NATIVE_FILES.end();
}

bool is_native_folder(std::string_view path) {
    return std::find(NATIVE_FOLDERS.begin(), NATIVE_FOLDERS.end(), path) != NATIVE_FOLDERS.end();
}

// "if [ -d R ] && [ ! -L R ]; then find R {selection} -print; fi": a missing or linked folder lists nothing.
std::string find_command(const std::string& quoted_remote, std::string_view selection) {
    return "if [ -d " + quoted_remote + " ] && [ ! -L " + quoted_remote + " ]; then find " + quoted_remote +
           " " + std::string(selection) + " -print; fi";
}

// The relative paths of a find listing; every line must lie inside the folder.
std::vector<std::string> relative_lines(const std::string& output, const std::string& remote) {
    const std::string prefix = remote + "/";
    std::vector<std::string> paths;
    for (const auto& line : text::split_lines(output)) {
        if (!line.starts_with(prefix)) throw ImportFailure(LISTING_MESSAGE);
        paths.push_back(line.substr(prefix.size()));
    }
    return paths;
}

}  // namespace

namespace detail {

std::string remote(std::string_view name) {
    if (!is_recording_name(name)) throw ImportFailure(NAME_MESSAGE);
    return std::string(ROOT) + "/" + std::string(name);
}

RecordingEntries recording_entries(AdbBridge& adb, std::string_view name) {
    const std::string path = remote(name);
    const std::string quoted = shell_quote(path);
    const auto regular = relative_lines(adb.shell(find_command(quoted, "-type f")), path);
    const auto linked = relative_lines(adb.shell(find_command(quoted, "-type l")), path);
    const auto folders = relative_lines(adb.shell(find_command(quoted, "-mindepth 1 -type d")), path);

    RecordingEntries entries;
    std::set<std::string> seen;
    for (const auto& file : regular) {
        if (!seen.insert(file).second) throw ImportFailure(LISTING_MESSAGE);
        (is_native_file(file) ? entries.files : entries.unexpected).push_back(file);
    }
    for (const auto& folder : folders) {
        if (!is_native_folder(folder)) entries.unexpected.push_back(folder + "/");
    }
    std::set<std::string> seen_links;
    for (const auto& link : linked) {
        if (!seen_links.insert(link).second) throw ImportFailure(LISTING_MESSAGE);
        entries.links.push_back(link);
    }
    return entries;
}

std::map<std::string, std::int64_t> sizes(AdbBridge& adb, std::string_view name,
                                          const std::vector<std::string>& files) {
    if (files.empty()) return {};
    const std::string path = remote(name);
    std::string command;
    for (const auto& file : files) {
        if (!command.empty()) command += " && ";
        command += "stat -c %s " + shell_quote(path + "/" + file);
    }
    const auto lines = text::split_lines(adb.shell(command));
    if (lines.size() != files.size()) throw ImportFailure(SIZES_MESSAGE);
    std::map<std::string, std::int64_t> result;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto size = detail::read_integer(lines[i]);
        if (!size || *size < 0) throw ImportFailure(SIZES_MESSAGE);
        result[files[i]] = *size;
    }
    return result;
}

}  // namespace detail

std::vector<std::string> clip_names(AdbBridge& adb) {
    const std::string root = shell_quote(ROOT);
    std::vector<std::string> names;
    for (const auto& line :
         text::split_lines(adb.shell("if [ -d " + root + " ]; then ls -1 " + root + "; fi"))) {
        if (is_recording_name(line)) names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
}

RecordingInspection inspect_recording(AdbBridge& adb, std::string_view name) {
    auto entries = detail::recording_entries(adb, name);
    RecordingInspection inspection;
    inspection.name = std::string(name);
    inspection.sizes = detail::sizes(adb, name, entries.files);
    for (auto file : NATIVE_FILES) {
        if (std::find(entries.files.begin(), entries.files.end(), file) == entries.files.end()) {
            inspection.missing.emplace_back(file);
        }
    }
    for (const auto& file : entries.files) {
        if (inspection.sizes.at(file) == 0) inspection.empty.push_back(file);
    }
    inspection.files = std::move(entries.files);
    inspection.unexpected = std::move(entries.unexpected);
    inspection.links = std::move(entries.links);
    std::sort(inspection.unexpected.begin(), inspection.unexpected.end());
    std::sort(inspection.links.begin(), inspection.links.end());
    return inspection;
}

bool complete(AdbBridge& adb, std::string_view name) {
    try {
        return inspect_recording(adb, name).complete();
    } catch (const ImportFailure&) {
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

std::optional<RecordingIdentity> describe(AdbBridge& adb, std::string_view name, std::string_view site_id) {
    const std::string path = detail::remote(name);
    if (!complete(adb, name)) return std::nullopt;
    Json source;
    try {
        source = json_text::parse_strict(adb.shell("cat " + shell_quote(path + "/metainfo.json")),
                                         MAX_DESCRIPTION_BYTES);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(DESCRIPTION_MESSAGE);
    }
    const std::string csv = adb.shell("cat " + shell_quote(path + "/Camera0/metainfo.csv"), 60s);
    return identity(source, csv, site_id, name, std::nullopt, USB_MISMATCH_MESSAGE);
}

std::map<std::string, std::int64_t> sizes(AdbBridge& adb, std::string_view name) {
    auto result =
        detail::sizes(adb, name, std::vector<std::string>(NATIVE_FILES.begin(), NATIVE_FILES.end()));
    for (const auto& [file, size] : result) {
        if (size == 0) throw ImportFailure(NOT_FINISHED_MESSAGE);
    }
    return result;
}

std::map<std::string, std::string> checksums(AdbBridge& adb, std::string_view name,
                                             const std::optional<std::vector<std::string>>& files) {
    const std::string path = detail::remote(name);
    const std::vector<std::string> requested =
        files ? *files : std::vector<std::string>(NATIVE_FILES.begin(), NATIVE_FILES.end());
    if (requested.empty()) return {};
    const std::set<std::string> wanted(requested.begin(), requested.end());
    if (wanted.size() != requested.size() ||
        !std::all_of(requested.begin(), requested.end(),
                     [](const auto& file) { return is_native_file(file); })) {
        throw ImportFailure(CHECKSUM_MESSAGE);
    }
    std::string command = "sha256sum";
    for (const auto& file : requested) command += " " + shell_quote(path + "/" + file);
    const std::string prefix = path + "/";
    std::map<std::string, std::string> result;
    for (const auto& raw : text::split_lines(adb.shell(command, CHECKSUM_TIMEOUT))) {
        const auto line = text::trim(raw);
        const auto gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos) throw ImportFailure(CHECKSUM_MESSAGE);
        const std::string value(line.substr(0, gap));
        const std::string listed(text::trim(line.substr(gap)));
        if (!is_hash(value) || !listed.starts_with(prefix)) throw ImportFailure(CHECKSUM_MESSAGE);
        const std::string file = listed.substr(prefix.size());
        if (!wanted.contains(file) || result.contains(file)) throw ImportFailure(CHECKSUM_MESSAGE);
        result.emplace(file, value);
    }
    if (result.size() != wanted.size()) throw ImportFailure(CHECKSUM_MESSAGE);
    return result;
}

std::string problem_message(const RecordingInspection& inspection, const StorageHealth& health) {
    std::vector<std::string> parts;
    if (!inspection.missing.empty())
        parts.push_back("不足 " + std::to_string(inspection.missing.size()) + "ファイル");
    if (!inspection.empty.empty())
        parts.push_back("空ファイル " + std::to_string(inspection.empty.size()) + "件");
    if (!inspection.unexpected.empty()) {
        parts.push_back("未対応ファイル " + std::to_string(inspection.unexpected.size()) + "件");
    }
    if (!inspection.links.empty())
        parts.push_back("リンク " + std::to_string(inspection.links.size()) + "件");
    std::string detail;
    for (const auto& part : parts) detail += (detail.empty() ? "" : "、") + part;
    if (detail.empty()) detail = "録画構造の不一致";
    const std::string suffix = inspection.recoverable()
                                   ? "残っているファイルをPCの診断フォルダへ回収しました。"
                                   : "自動削除せず、対象一覧を診断フォルダへ保存しました。";
    const std::string storage = health.code == "ok" ? "" : " " + health.message;
    return "E2上の録画を取込対象から外しました（" + detail + "）。" + suffix + storage;
}

}  // namespace merovane::e2
