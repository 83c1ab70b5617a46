#include "sync/problem_record.h"

#include <algorithm>
#include <set>

#include "core/checksum.h"
#include "core/recording_state.h"
#include "core/shell_quote.h"
#include "core/text.h"
#include "sync/device_folder.h"

namespace merovane {

namespace {

constexpr std::string_view LISTED = ":listed";
constexpr std::string_view RECORDED = ":recorded";

bool is_allowed(const std::string& name) {
    const auto& allowed = problem_files();
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

std::int64_t size_of(std::string_view line) {
    const auto size = text::decimal(text::trim(line), 18);
    if (!size) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
    return static_cast<std::int64_t>(*size);
}

}  // namespace

std::string problem_record_command(const std::string& root, const std::string& remote) {
    // The names go through one loop over the fixed set of names an unfinished recording may hold, so the
    // command stays short whatever the folder holds; a name outside that set shows in the listing and refuses
    // the record.
    std::string names;
    for (const auto& name : problem_files()) names += " " + shell_quote(name);
    return directory_guard(root, remote) + " && ls -1A -- " + shell_quote(remote) + " && echo " +
           std::string(LISTED) + " && for f in" + names + "; do p=" + shell_quote(remote + "/") +
           "\"$f\"; if [ -e \"$p\" ] || [ -L \"$p\" ]; then [ -f \"$p\" ] && [ ! -L \"$p\" ] && stat -c %s "
           "-- "
           "\"$p\" && sha256sum -- \"$p\" || exit 1; fi; done && echo " +
           std::string(RECORDED);
}

FileDigests read_problem_record(const std::string& remote, std::string_view output) {
    const auto lines = text::split_lines(output);
    if (lines.empty() || lines.back() != RECORDED) throw ImportFailure(COMMUNICATION_MESSAGE);
    const auto listed = std::find(lines.begin(), lines.end(), LISTED);
    if (listed == lines.end()) throw ImportFailure(COMMUNICATION_MESSAGE);
    std::set<std::string> names;
    for (auto line = lines.begin(); line != listed; ++line) {
        if (!is_allowed(*line) || !names.insert(*line).second) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
    }
    // The loop visits the allowed names in their fixed order: the answer holds a size and a hash line for
    // each listed name, in that order, and nothing else.
    std::vector<std::string> expected;
    for (const auto& name : problem_files()) {
        if (names.contains(name)) expected.push_back(name);
    }
    const std::vector<std::string> answer(listed + 1, lines.end() - 1);
    if (answer.size() != 2 * expected.size()) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
    FileDigests record;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& name = expected[i];
        const auto hashes =
            checksum_lines(remote, {answer[2 * i + 1]}, {name}, DEVICE_DATA_CHECK_MESSAGE, true);
        record[name] = FileDigest{size_of(answer[2 * i]), hashes.at(name)};
    }
    return record;
}

FileDigests problem_record(AdbBridge& adb, const std::string& root, const std::string& remote) {
    check_pinned(adb);
    return read_problem_record(remote,
                               device_shell(adb, problem_record_command(root, remote), CHECKSUM_TIMEOUT));
}

std::string problem_record_digest(const FileDigests& record) {
    std::string canonical;
    for (const auto& [name, digest] : record)  // a std::map: by name
        canonical += name + " " + std::to_string(digest.size) + " " + digest.sha256 + "\n";
    return sha256_hex(canonical);
}

}  // namespace merovane
