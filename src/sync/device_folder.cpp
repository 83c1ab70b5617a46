#include "sync/device_folder.h"

#include <algorithm>

#include "core/char_class.h"
#include "core/recording.h"
#include "core/shell_quote.h"
#include "core/text.h"

namespace merovane {

namespace {

using device_cleanup::CHANGED;
using device_cleanup::INVALID;

// The recording name at the front of `text` (rec-YYYYMMDDThhmmss.mmmZ, a fixed length), removed from it.
std::optional<std::string> take_clip_name(std::string_view& text) {
    static constexpr std::size_t LENGTH = 24;
    if (text.size() < LENGTH || !is_clip_name(text.substr(0, LENGTH))) return std::nullopt;
    std::string name(text.substr(0, LENGTH));
    text.remove_prefix(LENGTH);
    return name;
}

// "unit_" followed by at least one id character, and nothing else.
bool is_unit_part(std::string_view text) {
    return chars::take(text, "unit_") && chars::span_of(text, 1, text.size(), chars::id_char);
}

std::string path_in(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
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
    // ".merovane-cleanup-" clip "-" unit "-" 64 hex: the digest has a fixed length, so the unit id (which may
    // hold "-" itself) is what lies between.
    static constexpr std::size_t DIGEST_TAIL = 1 + 64;
    if (!chars::take(name, ".merovane-cleanup-")) return std::nullopt;
    auto clip = take_clip_name(name);
    if (!clip || !chars::take(name, "-") || name.size() <= DIGEST_TAIL) return std::nullopt;
    const std::string_view unit = name.substr(0, name.size() - DIGEST_TAIL);
    std::string_view tail = name.substr(name.size() - DIGEST_TAIL);
    std::string_view digest;
    if (!is_unit_part(unit) || !chars::take(tail, "-") || !chars::take(tail, 64, chars::lower_hex, &digest))
        return std::nullopt;
    return PendingRetirementName{*clip, std::string(unit), std::string(digest)};
}

std::optional<PendingDiscardName> parse_pending_discard(std::string_view name) {
    if (!chars::take(name, ".merovane-discard-")) return std::nullopt;
    auto clip = take_clip_name(name);
    if (!clip || !chars::take(name, "-") || !is_unit_part(name)) return std::nullopt;
    return PendingDiscardName{*clip, std::string(name)};
}

std::optional<PendingProblemName> parse_pending_problem_discard(std::string_view name) {
    if (!chars::take(name, ".merovane-discard-problem-")) return std::nullopt;
    auto clip = take_clip_name(name);
    if (!clip) return std::nullopt;
    if (name.empty()) return PendingProblemName{*clip, std::nullopt};
    std::string_view digest;
    if (!chars::take(name, "-") || !chars::take(name, 64, chars::lower_hex, &digest) || !name.empty())
        return std::nullopt;
    return PendingProblemName{*clip, std::string(digest)};
}

bool is_drive_id(std::string_view text) {
    return chars::span_of(text, 1, 256, chars::id_char);
}

// ---- checks and guard
// ----------------------------------------------------------------------------------------

void check_pinned(const AdbBridge& adb) {
    const auto selector = adb.selector();
    const auto transport_id = [](std::string_view id) {
        return !id.empty() && id.front() != '0' && chars::span_of(id, 1, id.size(), chars::digit);
    };
    if (selector.size() != 2 || selector[0] != "-t" || !transport_id(selector[1]))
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

std::string guard_command(const std::string& root, const std::string& folder) {
    return directory_guard(root, folder) + " && echo found";
}

std::string names_command(const std::string& root, const std::string& remote) {
    return directory_guard(root, remote) + " && ls -1A -- " + shell_quote(remote) + " && echo listed";
}

std::string snapshot_command(const std::string& root, const std::string& remote,
                             const std::vector<std::string>& names) {
    // One loop over the names rather than three copies of each file's whole path: a pending folder's path
    // alone can be some 270 bytes, and twelve to twenty-one files written out in full would outgrow the
    // request limit many times over. The loop grows by the bare names only, and `snapshot` builds it from
    // names of its allowed set (at most the problem files), so it stays within SHELL_COMMAND_LIMIT for the
    // longest root and pending name. The whole snapshot is still one command, so nothing about what it
    // proves changes: each file is tested and stat'ed in name order, and the first failed test ends the
    // shell, leaving fewer lines than names.
    std::string words;
    for (const auto& name : names) words += " " + shell_quote(name);
    return directory_guard(root, remote) + " && for f in" + words + "; do p=" + shell_quote(remote + "/") +
           "\"$f\"; [ -f \"$p\" ] && [ ! -L \"$p\" ] && stat -c " + shell_quote(STAT_FORMAT) +
           " -- \"$p\" || exit 1; done";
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

namespace {

std::set<std::string> listed_names(const std::string& output) {
    auto lines = text::split_lines(output);
    // Without its final marker the listing is cut short or its guard failed: never read it as complete.
    if (lines.empty() || lines.back() != "listed") throw ImportFailure(COMMUNICATION_MESSAGE);
    lines.pop_back();
    std::set<std::string> names;
    for (auto& line : lines) {
        if (!names.insert(std::move(line)).second) throw ImportFailure(INVALID);
    }
    return names;
}

}  // namespace

std::string root_listing_command(const std::string& root) {
    const std::string quoted = shell_quote(root);
    return "if [ ! -e " + quoted + " ] && [ ! -L " + quoted + " ]; then echo absent; else " +
           names_command(root, root) + "; fi";
}

RootListing root_listing(AdbBridge& adb, const std::string& root) {
    validate_root(root);
    const std::string output = device_shell(adb, root_listing_command(root));
    // A root holding an entry named "absent" still ends its listing with the marker.
    if (text::trim(output) == "absent") return RootListing{true, {}};
    return RootListing{false, listed_names(output)};
}

std::set<std::string> folder_names(AdbBridge& adb, const std::string& root, const std::string& remote) {
    return listed_names(device_shell(adb, names_command(root, remote)));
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
            const auto read = text::decimal(std::string_view(line).substr(0, line.find('|')), 18);
            if (!read) throw ImportFailure(INVALID);
            const auto size = static_cast<std::int64_t>(*read);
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
