/*
 * Turns questions about recording folders into device commands and checks the replies before
 * returning anything. Looks at a whole folder go through recording_state, and inspect_recording,
 * complete and describe differ in how they pass on its failures. Sizes and checksums build their
 * own commands from the path that detail::remote validates, with each file path quoted. Card
 * listings are filtered down to valid recording names, and problem_message turns an inspection and
 * the card's health into text for the user.
 */
#include "e2/usb_recording.h"

#include <algorithm>
#include <set>

#include "core/recording.h"
#include "core/shell_quote.h"
#include "core/text.h"
#include "e2/usb_state.h"

namespace merovane::e2 {

namespace detail {

// The name check comes before the path is built, so callers get their device path here rather than
// joining it themselves. The result is not quoted; that is left to the code building the command.
std::string remote(std::string_view name) {
    if (!is_recording_name(name)) throw ImportFailure(NAME_MESSAGE);
    return std::string(ROOT) + "/" + std::string(name);
}

std::map<std::string, std::int64_t> sizes(AdbBridge& adb, std::string_view name,
                                          const std::vector<std::string>& files) {
    // Returns before the name is validated, so an empty list succeeds even with an invalid name.
    if (files.empty()) return {};
    const std::string path = remote(name);
    std::string command;
    for (const auto& file : files) {
        // A failed stat stops the chain, so the sizes after it are not printed and the reply fails
        // the line count or the number check.
        if (!command.empty()) command += " && ";
        command += "stat -c %s " + shell_quote(path + "/" + file);
    }
    const auto lines = text::split_lines(adb.shell(command));
    if (lines.size() != files.size()) throw ImportFailure(SIZES_MESSAGE);
    std::map<std::string, std::int64_t> result;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Sizes carry no file name and are matched by position: the third line belongs to the
        // third file requested.
        const auto size = detail::read_integer(lines[i]);
        if (!size || *size < 0) throw ImportFailure(SIZES_MESSAGE);
        result[files[i]] = *size;
    }
    return result;
}

}  // namespace detail

std::vector<std::string> clip_names(AdbBridge& adb) {
    const std::string root = shell_quote(ROOT);
    // The test makes an absent card folder print nothing, which becomes an empty list instead of
    // an ls error.
    return clip_names(text::split_lines(adb.shell("if [ -d " + root + " ]; then ls -1 " + root + "; fi")));
}

std::vector<std::string> clip_names(const std::vector<std::string>& card_entries) {
    std::vector<std::string> names;
    for (const auto& entry : card_entries) {
        // Other entries on the card are skipped silently, since they are not an error here.
        if (is_recording_name(entry)) names.push_back(entry);
    }
    std::sort(names.begin(), names.end());
    return names;
}

RecordingInspection inspect_recording(AdbBridge& adb, std::string_view name) {
    return recording_state(adb, name, false).require_inspection();
}

// An incomplete folder and one that could not be read give the same answer; use inspect_recording
// where the reason matters.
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
    // Called only for its exception. Outside the try block, an invalid name reaches the caller
    // instead of becoming an empty result.
    detail::remote(name);
    // The folder's look and its description come from one command, the description read after the look.
    // Whatever kept the folder from being seen whole (a cancellation included) leaves it undescribed.
    std::optional<RecordingState> state;
    try {
        state = recording_state(adb, name, false, true);
    } catch (const ImportFailure&) {
        return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // Also outside the try block, so a failure while building the description is raised, not
    // hidden as an incomplete recording.
    return described(*state, name, site_id);
}

std::map<std::string, std::int64_t> sizes(AdbBridge& adb, std::string_view name) {
    auto result =
        detail::sizes(adb, name, std::vector<std::string>(NATIVE_FILES.begin(), NATIVE_FILES.end()));
    for (const auto& [file, size] : result) {
        // Negative sizes were already refused by detail::sizes, so testing for zero is enough to
        // guarantee positive values.
        if (size == 0) throw ImportFailure(NOT_FINISHED_MESSAGE);
    }
    return result;
}

std::map<std::string, std::string> checksums(AdbBridge& adb, std::string_view name,
                                             const std::optional<std::vector<std::string>>& files) {
    const std::string path = detail::remote(name);
    // An absent list means all native files, while a list that is present but empty returns no
    // hashes and runs no command.
    const std::vector<std::string> requested =
        files ? *files : std::vector<std::string>(NATIVE_FILES.begin(), NATIVE_FILES.end());
    if (requested.empty()) return {};
    const std::set<std::string> wanted(requested.begin(), requested.end());
    // A set drops repeats, so asking for the same file twice gives one entry against two requested
    // and is refused. Names outside the native files are refused too, before a command is built.
    if (wanted.size() != requested.size() ||
        !std::all_of(requested.begin(), requested.end(),
                     [](const auto& file) { return detail::is_native_file(file); })) {
        throw ImportFailure(CHECKSUM_MESSAGE);
    }
    std::string command = "sha256sum";
    for (const auto& file : requested) command += " " + shell_quote(path + "/" + file);
    return detail::checksum_values(path, text::split_lines(adb.shell(command, CHECKSUM_TIMEOUT)), requested);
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
    // Parts are joined with a separator before all but the first: two missing files and one empty
    // file give "不足 2ファイル、空ファイル 1件".
    for (const auto& part : parts) detail += (detail.empty() ? "" : "、") + part;
    if (detail.empty()) detail = "録画構造の不一致";
    // Missing or empty files still count as recoverable; an unexpected entry or a link does not.
    // Both texts describe finished work, so the message belongs after the recovery or the saving
    // of the list.
    const std::string suffix = inspection.recoverable()
                                   ? "残っているファイルをPCの診断フォルダへ回収しました。"
                                   : "自動削除せず、対象一覧を診断フォルダへ保存しました。";
    // The card's message is added for every code except "ok", including "unclean", which still
    // permits deletion.
    const std::string storage = health.code == "ok" ? "" : " " + health.message;
    return "E2上の録画を取込対象から外しました（" + detail + "）。" + suffix + storage;
}

}  // namespace merovane::e2
