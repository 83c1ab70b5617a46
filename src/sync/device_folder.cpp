#include "sync/device_folder.h"

#include <algorithm>
#include <regex>

#include "core/recording.h"
#include "core/shell_quote.h"
#include "core/text.h"

namespace merovane {

namespace {

using device_cleanup::CHANGED;
using device_cleanup::INVALID;

bool full_match(std::string_view text, const std::regex& pattern, std::cmatch* groups = nullptr) {
    std::cmatch ignored;
    return std::regex_match(text.begin(), text.end(), groups != nullptr ? *groups : ignored, pattern);
}

std::string path_in(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_payload(const std::string& name) {
    return std::find(FILES.begin(), FILES.end(), name) != FILES.end();
}

}  // namespace

const std::vector<std::string>& known_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> all(FILES.begin(), FILES.end());
        all.insert(all.end(), AUXILIARY_FILES.begin(), AUXILIARY_FILES.end());
        return all;
    }();
    return files;
}

const std::vector<std::string>& problem_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> all = known_files();
        all.emplace_back("failure.json");
        for (auto file : FILES) all.push_back(std::string(file) + ".partial");
        all.emplace_back("camera_frames.raw.jsonl.partial");
        return all;
    }();
    return files;
}

std::optional<PendingRetirementName> parse_pending_retirement(std::string_view name) {
    static const std::regex pattern(
        R"(\.merovane-cleanup-(rec-[0-9]{8}T[0-9]{6}\.[0-9]{3}Z)-(unit_[A-Za-z0-9_-]+)-([0-9a-f]{64}))");
    std::cmatch groups;
    if (!full_match(name, pattern, &groups)) return std::nullopt;
    return PendingRetirementName{groups[1].str(), groups[2].str(), groups[3].str()};
}

std::optional<PendingDiscardName> parse_pending_discard(std::string_view name) {
    static const std::regex pattern(
        R"(\.merovane-discard-(rec-[0-9]{8}T[0-9]{6}\.[0-9]{3}Z)-(unit_[A-Za-z0-9_-]+))");
    std::cmatch groups;
    if (!full_match(name, pattern, &groups)) return std::nullopt;
    return PendingDiscardName{groups[1].str(), groups[2].str()};
}

std::optional<std::string> parse_pending_problem_discard(std::string_view name) {
    static const std::regex pattern(R"(\.merovane-discard-problem-(rec-[0-9]{8}T[0-9]{6}\.[0-9]{3}Z))");
    std::cmatch groups;
    if (!full_match(name, pattern, &groups)) return std::nullopt;
    return groups[1].str();
}

bool is_drive_id(std::string_view text) {
    static const std::regex pattern("[A-Za-z0-9_-]{1,256}");
    return full_match(text, pattern);
}

// ---- checks and guard
// ----------------------------------------------------------------------------------------

void check_pinned(const AdbBridge& adb) {
    static const std::regex transport("[1-9][0-9]*");
    const auto selector = adb.selector();
    if (selector.size() != 2 || selector[0] != "-t" || !full_match(selector[1], transport))
        throw ImportFailure(device_cleanup::UNPINNED);
    const CancelEvent* cancel = adb.cancel_event();
    if (cancel != nullptr && cancel->is_set()) throw ImportCancelled(device_cleanup::CANCELLED);
}

void validate_root(std::string_view root) {
    for (auto package : PACKAGES) {
        if (root == "/sdcard/Android/data/" + std::string(package) + "/files/recordings") return;
    }
    throw ImportFailure(INVALID);
}

std::string directory_guard(const std::string& root, const std::string& remote) {
    // "/sdcard" itself is a link on real glasses (to /storage/emulated/0), so the prefixes start below it.
    std::vector<std::string> paths;
    std::size_t slash = root.find('/', 1);  // after "/sdcard"
    while (slash != std::string::npos) {
        slash = root.find('/', slash + 1);
        paths.push_back(root.substr(0, slash));
    }
    if (!remote.empty() && remote != root) paths.push_back(remote);
    std::string guard;
    for (const auto& path : paths) {
        const std::string quoted = shell_quote(path);
        if (!guard.empty()) guard += " && ";
        guard += "[ -d " + quoted + " ] && [ ! -L " + quoted + " ]";
    }
    return guard;
}

// ---- command texts
// -------------------------------------------------------------------------------------------

std::string absent_command(const std::string& root) {
    const std::string quoted = shell_quote(root);
    return "if [ ! -e " + quoted + " ] && [ ! -L " + quoted + " ]; then echo absent; fi";
}

std::string guard_command(const std::string& root, const std::string& folder) {
    return directory_guard(root, folder) + " && echo found";
}

std::string names_command(const std::string& root, const std::string& remote) {
    return directory_guard(root, remote) + " && ls -1A -- " + shell_quote(remote) + " && echo listed";
}

std::string snapshot_command(const std::string& root, const std::string& remote,
                             const std::vector<std::string>& names) {
    std::string command = directory_guard(root, remote);
    const std::string format = shell_quote(STAT_FORMAT);
    for (const auto& name : names) {
        const std::string path = shell_quote(path_in(remote, name));
        command += " && [ -f " + path + " ] && [ ! -L " + path + " ] && stat -c " + format + " -- " + path;
    }
    return command;
}

std::string delete_command(const std::string& root, const std::string& remote, const std::string& file,
                           const std::string& signature) {
    const std::string path = shell_quote(path_in(remote, file));
    // The signature always holds blanks; shell_quote single-quotes it.
    return directory_guard(root, remote) + " && [ -f " + path + " ] && [ ! -L " + path +
           " ] && [ \"$(stat -c " + shell_quote(STAT_FORMAT) + " -- " + path +
           ")\" = " + shell_quote(signature) + " ] && rm -- " + path + " && echo removed";
}

std::string rename_command(const std::string& root, const std::string& source, const std::string& target,
                           bool test_source_link) {
    const std::string s = shell_quote(source);
    const std::string t = shell_quote(target);
    // A plain `mv` into a name tested absent just before renames the folder; `mv -T` would say the same, but
    // Android 10's toybox has no -T. Should the target appear in between, the folder lands inside it, the
    // tests below still pass, and the pending folder then holds a foreign entry that every later snapshot
    // refuses: the recording stays whole either way.
    std::string command = directory_guard(root, source) + " && [ ! -e " + t + " ] && [ ! -L " + t +
                          " ] && mv -- " + s + " " + t + " && [ ! -e " + s + " ]";
    if (test_source_link) command += " && [ ! -L " + s + " ]";
    return command + " && [ -d " + t + " ] && [ ! -L " + t + " ] && echo renamed";
}

std::string sync_command(const std::string& root, const std::string& folder) {
    return directory_guard(root, folder) + " && sync && echo synced";
}

std::string rmdir_command(const std::string& root, const std::string& folder) {
    return directory_guard(root, folder) + " && rmdir -- " + shell_quote(folder) + " && echo finished";
}

// ---- running commands
// ----------------------------------------------------------------------------------------

std::string device_shell(AdbBridge& adb, const std::string& command, std::chrono::seconds timeout) {
    check_pinned(adb);
    try {
        return adb.shell(command, timeout);
    } catch (const ImportCancelled&) {
        throw ImportCancelled(device_cleanup::CANCELLED);
    }
}

void device_shell_marked(AdbBridge& adb, const std::string& command, std::string_view marker,
                         std::chrono::seconds timeout) {
    if (device_shell(adb, command, timeout) != marker) throw ImportFailure(COMMUNICATION_MESSAGE);
}

std::set<std::string> folder_names(AdbBridge& adb, const std::string& root, const std::string& remote) {
    auto lines = text::split_lines(device_shell(adb, names_command(root, remote)));
    // Without its final marker the listing is cut short or its guard failed: never read it as complete.
    if (lines.empty() || lines.back() != "listed") throw ImportFailure(COMMUNICATION_MESSAGE);
    lines.pop_back();
    std::set<std::string> names;
    for (auto& line : lines) {
        if (!names.insert(std::move(line)).second) throw ImportFailure(INVALID);
    }
    return names;
}

Snapshot snapshot(AdbBridge& adb, const std::string& root, const std::string& remote,
                  const std::vector<std::string>& allowed) {
    const auto names = folder_names(adb, root, remote);
    for (const auto& name : names) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) throw ImportFailure(INVALID);
    }
    Snapshot result;
    if (!names.empty()) {
        const std::vector<std::string> ordered(names.begin(), names.end());
        const auto lines = text::split_lines(device_shell(adb, snapshot_command(root, remote, ordered)));
        if (lines.size() != ordered.size()) throw ImportFailure(INVALID);
        const bool strict = &allowed == &known_files() || allowed == known_files();
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            const std::string& line = lines[i];
            if (std::count(line.begin(), line.end(), '|') != 4) throw ImportFailure(INVALID);
            const std::string size_text = line.substr(0, line.find('|'));
            if (!all_digits(size_text) || size_text.size() > 18) throw ImportFailure(INVALID);
            const std::int64_t size = std::stoll(size_text);
            if (strict && size == 0 && is_payload(ordered[i])) throw ImportFailure(INVALID);
            result[ordered[i]] = FileSignature{size, line};
        }
    }
    if (folder_names(adb, root, remote) != names) throw ImportFailure(CHANGED);
    return result;
}

void delete_signed_file(AdbBridge& adb, const std::string& root, const std::string& remote,
                        const std::string& file, const FileSignature& signature) {
    device_shell_marked(adb, delete_command(root, remote, file, signature.line), "removed");
}

void expect_snapshot(const Snapshot& actual, const Snapshot& expected, const char* message) {
    if (actual != expected) throw ImportFailure(message);
}

void check_folder(AdbBridge& adb, const std::string& root, const std::string& folder) {
    device_shell_marked(adb, guard_command(root, folder), "found");
}

}  // namespace merovane
