#include "core/recording_state.h"

#include <algorithm>
#include <set>

#include "core/recording.h"
#include "core/shell_quote.h"
#include "core/text.h"
#include "platform/random.h"

namespace merovane {

namespace {

constexpr std::string_view SERIAL = ":serial";
constexpr std::string_view HASHED = ":hashed";
constexpr std::string_view LISTING = ":listing";
constexpr std::string_view LISTED = ":listed";
constexpr std::string_view COMPLETE = ":complete";
constexpr std::string_view SIZED = ":sized";
constexpr std::string_view METADATA = ":metadata";
constexpr std::string_view END = ":end";

std::string path_in(const std::string& remote, std::string_view name) {
    return remote + "/" + std::string(name);
}

// The index of the first line equal to `marker` at or after `from`, or lines.size().
std::size_t find_line(const std::vector<std::string>& lines, std::size_t from, std::string_view marker) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == marker) return i;
    }
    return lines.size();
}

// The names a finished recording lists: all four files, no "failure.json", no ".partial" file.
bool finished_listing(const std::vector<std::string>& names) {
    for (auto file : FILES) {
        if (std::find(names.begin(), names.end(), file) == names.end()) return false;
    }
    return std::none_of(names.begin(), names.end(), [](const std::string& name) {
        return name == "failure.json" || (name.size() >= 8 && name.ends_with(".partial"));
    });
}

// "; s {name}[ h]": one look in the command.
std::string look_call(const RecordingLook& look) {
    return "; s " + shell_quote(look.name) + (look.with_checksums ? " h" : "");
}

}  // namespace

const Json& RecordingState::require_metadata() const {
    if (!metadata) throw ImportFailure(metadata_error.empty() ? DEVICE_METADATA_MESSAGE : metadata_error);
    return *metadata;
}

RecordingState read_recording_state(const std::string& remote, std::string_view output, bool with_checksums) {
    const auto lines = text::split_lines(output);
    // Without the final marker the answer was cut short somewhere: nothing in it is taken as said.
    if (lines.empty() || lines.back() != END) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
    RecordingState state;
    std::size_t at = 0;
    if (with_checksums) {
        const std::size_t hashed = find_line(lines, 0, HASHED);
        if (hashed == lines.size()) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
        state.checksums =
            checksum_lines(remote, std::vector<std::string>(lines.begin(), lines.begin() + hashed),
                           std::vector<std::string>(FILES.begin(), FILES.end()));
        at = hashed + 1;
    }
    // The listing: a folder that is not a real directory prints none. A listing without its closing marker
    // (ls failed part way) may lack a ".partial" or "failure.json" line, so it never reads as finished.
    bool listed_finished = false;
    if (at < lines.size() && lines[at] == LISTING) {
        const std::size_t listed = find_line(lines, at + 1, LISTED);
        if (listed < lines.size()) {
            listed_finished =
                finished_listing(std::vector<std::string>(lines.begin() + at + 1, lines.begin() + listed));
            at = listed + 1;
        } else {
            at += 1;
        }
    }
    // The file tests passed only when ":complete" is there; the sizes follow, closed by ":sized".
    if (at < lines.size() && lines[at] == COMPLETE) {
        const std::size_t sized = find_line(lines, at + 1, SIZED);
        if (sized == lines.size()) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
        // The four sizes, then metadata.json's signature.
        if (sized < at + 2) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
        const auto sizes =
            size_lines(std::vector<std::string>(lines.begin() + at + 1, lines.begin() + sized - 1));
        if (listed_finished) {
            state.complete = true;
            state.sizes = sizes;
            state.metadata_signature = lines[sized - 1];
        }
        at = sized + 1;
    }
    const std::size_t metadata_start = find_line(lines, at, METADATA);
    try {
        state.metadata = metadata_section(lines, metadata_start);
        if (!state.metadata) state.metadata_error = DEVICE_METADATA_MESSAGE;
    } catch (const ImportFailure& failure) {
        state.metadata_error = failure.message();
    }
    return state;
}

std::string recordings_look_command(const std::string& root, const std::vector<RecordingLook>& looks,
                                    const std::string& boundary) {
    // Inside the function "$d" is the recording's folder; only the root and the names come from outside, and
    // both are quoted where they are set.
    std::string hash = "sha256sum";
    std::string clauses;
    std::string sizes;
    for (auto file : FILES) {
        const std::string path = "\"$d/" + std::string(file) + "\"";
        hash += " " + path;
        if (!clauses.empty()) clauses += " && ";
        clauses += "[ -f " + path + " ] && [ -s " + path + " ] && [ ! -L " + path + " ]";
        sizes += " && stat -c %s " + path;
    }
    sizes += " && stat -c " + shell_quote(std::string(STAT_FORMAT)) + " \"$d/metadata.json\"";
    // Only a command that hashes names the hashing tool at all.
    const bool hashing = std::any_of(looks.begin(), looks.end(),
                                     [](const RecordingLook& look) { return look.with_checksums; });
    hash = "if [ \"$2\" = h ]; then " + hash + " && echo " + std::string(HASHED) + "; fi; ";
    std::string command = "getprop ro.serialno; echo " + std::string(SERIAL) + "; r=" + shell_quote(root) +
                          "; s() { d=\"$r/$1\"; " + (hashing ? hash : std::string()) +
                          "if [ -d \"$d\" ] && [ ! -L \"$d\" ]; then echo " + std::string(LISTING) +
                          " && ls -1 \"$d\" && echo " + std::string(LISTED) + "; fi; if " + clauses +
                          "; then echo " + std::string(COMPLETE) + sizes + " && echo " + std::string(SIZED) +
                          "; fi; echo " + std::string(METADATA) + "; cat \"$d/metadata.json\"; echo; echo " +
                          std::string(END) + "-" + boundary + "; }";
    for (const auto& look : looks) command += look_call(look);
    return command;
}

RecordingLooks read_recordings_look(const std::string& root, const std::vector<RecordingLook>& looks,
                                    const std::string& boundary, std::string_view output) {
    const auto lines = text::split_lines(output);
    const std::string closing = std::string(END) + "-" + boundary;
    std::size_t at = find_line(lines, 0, SERIAL);
    if (at == lines.size()) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
    RecordingLooks result;
    if (at == 1) result.serial = std::string(text::trim(lines[0]));
    ++at;
    for (const auto& look : looks) {
        const std::size_t close = find_line(lines, at, closing);
        if (close == lines.size()) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
        std::string answer;
        for (std::size_t i = at; i < close; ++i) answer += lines[i] + "\n";
        answer += END;
        result.states.push_back(read_recording_state(root + "/" + look.name, answer, look.with_checksums));
        at = close + 1;
    }
    if (at != lines.size()) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
    return result;
}

RecordingLooks look_at_recordings(AdbBridge& adb, const std::string& root,
                                  const std::vector<RecordingLook>& looks) {
    const std::string boundary = platform::random_uuid4_hex();
    const bool hashing = std::any_of(looks.begin(), looks.end(),
                                     [](const RecordingLook& look) { return look.with_checksums; });
    const std::string output = adb.shell(recordings_look_command(root, looks, boundary),
                                         hashing ? CHECKSUM_TIMEOUT : DEFAULT_TIMEOUT);
    return read_recordings_look(root, looks, boundary, output);
}

std::vector<std::vector<RecordingLook>> look_batches(const std::string& root,
                                                     const std::vector<std::string>& names) {
    // Boundaries are always 32 hexadecimal digits.
    const std::size_t base = recordings_look_command(root, {}, std::string(32, '0')).size();
    std::vector<std::vector<RecordingLook>> batches;
    std::size_t size = base;
    for (const auto& name : names) {
        const RecordingLook look{name, false};
        const std::size_t more = look_call(look).size();
        if (batches.empty() || (size + more > SHELL_COMMAND_LIMIT && !batches.back().empty())) {
            batches.emplace_back();
            size = base;
        }
        batches.back().push_back(look);
        size += more;
    }
    return batches;
}

std::string write_guard_tests(const std::string& target, const WriteGuard& guard) {
    std::string tests;
    if (guard.serial) tests = "[ \"$(getprop ro.serialno)\" = " + shell_quote(*guard.serial) + " ]";
    if (guard.signature) {
        // A file changed since it was read says so, rather than failing like a lost connection: the shell
        // ends there with status 0, since the client turns any other status into the communication failure.
        tests += std::string(tests.empty() ? "" : " && ") + "{ [ \"$(stat -c " +
                 shell_quote(std::string(STAT_FORMAT)) + " -- " + shell_quote(target) +
                 ")\" = " + shell_quote(*guard.signature) + " ] || { echo changed; exit 0; }; }";
    }
    return tests;
}

namespace {

// "test -s P && mv P T && echo renamed && echo :metadata && cat T && echo && echo :end"
std::string rename_and_read_back(const std::string& partial, const std::string& target) {
    return "test -s " + shell_quote(partial) + " && mv " + shell_quote(partial) + " " + shell_quote(target) +
           " && echo renamed && echo " + std::string(METADATA) + " && cat " + shell_quote(target) +
           " && echo && echo " + std::string(END);
}

std::string guarded(const std::string& tests, const std::string& command) {
    return tests.empty() ? command : tests + " && " + command;
}

}  // namespace

std::string metadata_write_command(const std::string& remote, const std::string& text,
                                   const WriteGuard& guard) {
    const std::string partial = path_in(remote, "metadata.json.merovane-partial");
    const std::string target = path_in(remote, "metadata.json");
    // The partial file is removed first, so the text never goes through a link planted at its name.
    return guarded(write_guard_tests(target, guard), "rm -f -- " + shell_quote(partial) + " && printf %s " +
                                                         shell_quote(text) + " > " + shell_quote(partial) +
                                                         " && " + rename_and_read_back(partial, target));
}

std::string metadata_replace_command(const std::string& remote, const WriteGuard& guard) {
    const std::string target = path_in(remote, "metadata.json");
    return guarded(write_guard_tests(target, guard),
                   rename_and_read_back(path_in(remote, "metadata.json.merovane-partial"), target));
}

std::string metadata_guard_command(const std::string& remote, const WriteGuard& guard) {
    const std::string tests = write_guard_tests(path_in(remote, "metadata.json"), guard);
    return tests.empty() ? tests : tests + " && echo unchanged";
}

std::map<std::string, std::string> checksum_lines(const std::string& remote,
                                                  const std::vector<std::string>& lines,
                                                  const std::vector<std::string>& wanted, const char* message,
                                                  bool path_required) {
    const std::set<std::string> names(wanted.begin(), wanted.end());
    const std::string prefix = remote + "/";
    std::map<std::string, std::string> result;
    for (const auto& raw : lines) {
        const auto line = text::trim(raw);
        const auto gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos) throw ImportFailure(message);
        const std::string value(line.substr(0, gap));
        std::string name(text::trim(line.substr(gap)));
        if (name.starts_with(prefix)) {
            name.erase(0, prefix.size());
        } else if (path_required) {
            throw ImportFailure(message);
        }
        if (!is_hash(value) || !names.contains(name) || result.contains(name)) throw ImportFailure(message);
        result[name] = value;
    }
    if (result.size() != names.size()) throw ImportFailure(message);
    return result;
}

std::map<std::string, std::int64_t> size_lines(const std::vector<std::string>& lines) {
    std::vector<std::int64_t> values;
    for (const auto& raw : lines) {
        const auto value = text::decimal(text::trim(raw), 18);
        if (!value) throw ImportFailure(DEVICE_DATA_CHECK_MESSAGE);
        values.push_back(static_cast<std::int64_t>(*value));
    }
    if (values.size() != FILES.size() ||
        std::any_of(values.begin(), values.end(), [](std::int64_t v) { return v <= 0; })) {
        throw ImportFailure(DEVICE_DATA_READ_MESSAGE);
    }
    std::map<std::string, std::int64_t> result;
    for (std::size_t i = 0; i < FILES.size(); ++i) result[std::string(FILES[i])] = values[i];
    return result;
}

Json metadata_text(std::string_view text) {
    Json value;
    try {
        value = json_text::parse_strict(text, 16 * 1024 * 1024);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(DEVICE_METADATA_MESSAGE);
    }
    validate_metadata(value);
    return value;
}

std::optional<Json> metadata_section(const std::vector<std::string>& lines, std::size_t start) {
    // The metadata is the device's own text and may hold any line, a marker too: its section runs from its
    // opening marker to the answer's last line, so no line inside it can end it early.
    if (start >= lines.size() || lines[start] != METADATA || lines.size() < start + 2 || lines.back() != END)
        return std::nullopt;
    std::string text;
    for (std::size_t i = start + 1; i + 1 < lines.size(); ++i) text += lines[i] + "\n";
    return metadata_text(text);
}

}  // namespace merovane
