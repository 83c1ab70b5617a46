/*
 * Builds one compound shell command that looks at a recording folder and turns the text it prints
 * back into a RecordingState. The command prints its sections in a fixed order and the reader
 * walks them with one moving index, so a change to either side needs the same change in the other.
 * A checksum fault is thrown at once, while a fault in the tree, sizes or description is kept in
 * the state. The chained variants join two such commands and split their answer again.
 */
#include "e2/usb_state.h"

#include <algorithm>
#include <set>

#include "core/recording.h"
#include "core/recording_state.h"
#include "core/shell_quote.h"
#include "core/text.h"

namespace merovane::e2 {

namespace {

constexpr std::size_t MAX_DESCRIPTION_BYTES = 16 * 1024 * 1024;

constexpr std::string_view HASHED = ":hashed";
constexpr std::string_view LISTING = ":listing";
constexpr std::string_view FILES_END = ":files";
constexpr std::string_view LINKS_END = ":links";
constexpr std::string_view LISTED = ":listed";
constexpr std::string_view SIZES = ":sizes";
constexpr std::string_view SIZED = ":sized";
constexpr std::string_view DESCRIPTION = ":description";
// No valid JSON text holds this line (a member name never starts a line with a colon and "camera0" is no
// JSON value), so it ends the description wherever the device's file puts its own lines.
constexpr std::string_view CAMERA0 = ":camera0";
constexpr std::string_view END = ":end";
constexpr std::string_view NO_SIZE = "-";

bool is_native_folder(std::string_view path) {
    return std::find(NATIVE_FOLDERS.begin(), NATIVE_FOLDERS.end(), path) != NATIVE_FOLDERS.end();
}

std::string echo(std::string_view marker) {
    return "echo " + std::string(marker);
}

// "$R"/'{file}': a native file below the folder the command keeps in R.
std::string in_folder(std::string_view file) {
    return "\"$R\"/" + shell_quote(std::string(file));
}

// "[ -f P ] && [ ! -L P ] && cat P": a description file printed only when it is a regular file.
std::string cat_regular(std::string_view file) {
    // -f follows links, so the -L test is what keeps a link to a regular file from being printed.
    const std::string path = in_folder(file);
    return "[ -f " + path + " ] && [ ! -L " + path + " ] && cat " + path;
}

// The lines from `from` up to the first line equal to `marker`, which must be there; the index after it is
// left in `from`.
std::optional<std::vector<std::string>> section(const std::vector<std::string>& lines, std::size_t& from,
                                                std::string_view marker) {
    const auto found = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), marker);
    if (found == lines.end()) return std::nullopt;
    std::vector<std::string> result(lines.begin() + static_cast<std::ptrdiff_t>(from), found);
    // With the lines a, b, :files and `from` 0, the result is a and b, and `from` becomes 3, past
    // the marker at index 2.
    from = static_cast<std::size_t>(found - lines.begin()) + 1;
    return result;
}

// The relative paths of a find listing; every line must lie inside the folder.
std::vector<std::string> relative_lines(const std::vector<std::string>& lines, const std::string& folder) {
    // Without the slash, a path in a sibling folder whose name merely begins with this folder's
    // name would pass.
    const std::string prefix = folder + "/";
    std::vector<std::string> paths;
    for (const auto& line : lines) {
        if (!line.starts_with(prefix)) throw ImportFailure(LISTING_MESSAGE);
        paths.push_back(line.substr(prefix.size()));
    }
    return paths;
}

std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += lines[i] + "\n";
    return text;
}

// The inspection part of an answer, from `at` to its final marker: listing, sizes and (when asked) the
// description, each in its place and nothing between them.
RecordingInspection read_inspection(const std::string& folder, const std::vector<std::string>& lines,
                                    std::size_t at, bool with_description, RecordingState& state) {
    // An answer that does not end in :end was cut short. From here on `last` is the index of :end,
    // and the steps below keep `at` no greater than it, so lines[at] can be read.
    if (lines.empty() || lines.back() != END || at >= lines.size()) throw ImportFailure(LISTING_MESSAGE);
    const std::size_t last = lines.size() - 1;
    std::vector<std::string> regular, linked, folders;
    // A folder that is missing or itself a link prints no listing: it holds nothing.
    if (lines[at] == LISTING) {
        ++at;
        const auto files = section(lines, at, FILES_END);
        const auto links = files ? section(lines, at, LINKS_END) : std::nullopt;
        const auto subfolders = links ? section(lines, at, LISTED) : std::nullopt;
        if (!subfolders || at > last) throw ImportFailure(LISTING_MESSAGE);
        regular = relative_lines(*files, folder);
        linked = relative_lines(*links, folder);
        folders = relative_lines(*subfolders, folder);
    }
    // The bound is tested before the far line is read. With fourteen files and `at` 20, the sizes
    // are at indexes 21 to 34 and :sized must be at 35.
    if (lines[at] != SIZES || at + NATIVE_FILES.size() + 1 > last ||
        lines[at + NATIVE_FILES.size() + 1] != SIZED)
        throw ImportFailure(SIZES_MESSAGE);
    std::map<std::string, std::optional<std::int64_t>> sized;
    for (std::size_t i = 0; i < NATIVE_FILES.size(); ++i) {
        // A size line carries no file name, so it is matched by position; state_command loops over
        // NATIVE_FILES in the same order.
        const std::string& line = lines[at + 1 + i];
        const auto size = detail::read_integer(line);
        if (line != NO_SIZE && (!size || *size < 0)) throw ImportFailure(SIZES_MESSAGE);
        sized[std::string(NATIVE_FILES[i])] = line == NO_SIZE ? std::nullopt : size;
    }
    at += NATIVE_FILES.size() + 2;
    if (with_description) {
        if (lines[at] != DESCRIPTION) throw ImportFailure(LISTING_MESSAGE);
        const auto camera0 = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                       lines.begin() + static_cast<std::ptrdiff_t>(last), CAMERA0);
        if (camera0 == lines.begin() + static_cast<std::ptrdiff_t>(last))
            throw ImportFailure(LISTING_MESSAGE);
        const auto split = static_cast<std::size_t>(camera0 - lines.begin());
        state.description = joined(lines, at + 1, split);
        // The command's own `echo` after the file gives one empty line when the file ended with its own.
        std::size_t csv_end = last;
        // A file holding "a" and an LF arrives as the lines "a" and "", one holding only "a" as
        // the line "a"; both end up as "a" with an LF. A file that was not printed leaves just the
        // empty line, which is dropped, so the text is empty.
        if (csv_end > split + 1 && lines[csv_end - 1].empty()) --csv_end;
        state.camera0_csv = joined(lines, split + 1, csv_end);
    } else if (at != last) {
        throw ImportFailure(LISTING_MESSAGE);
    }

    RecordingInspection inspection;
    std::set<std::string> seen;
    for (const auto& file : regular) {
        if (!seen.insert(file).second) throw ImportFailure(LISTING_MESSAGE);
        (detail::is_native_file(file) ? inspection.files : inspection.unexpected).push_back(file);
    }
    for (const auto& subfolder : folders) {
        if (!is_native_folder(subfolder)) inspection.unexpected.push_back(subfolder + "/");
    }
    std::set<std::string> seen_links;
    for (const auto& link : linked) {
        if (!seen_links.insert(link).second) throw ImportFailure(LISTING_MESSAGE);
        inspection.links.push_back(link);
    }
    // A file listed as regular must still have been one when its size was read right after the listing.
    for (const auto& file : inspection.files) {
        // The lookup cannot fail: `files` holds only native paths, and the loop over the size
        // lines made an entry for each of them.
        const auto& size = sized.at(file);
        if (!size) throw ImportFailure(SIZES_MESSAGE);
        inspection.sizes[file] = *size;
        if (*size == 0) inspection.empty.push_back(file);
    }
    for (auto file : NATIVE_FILES) {
        // A link in place of a native file is listed in `links` and not in `files`, so it counts
        // as missing too.
        if (std::find(inspection.files.begin(), inspection.files.end(), file) == inspection.files.end())
            inspection.missing.emplace_back(file);
    }
    // find promises no order, so sorting makes these lists the same for the same folder content.
    std::sort(inspection.unexpected.begin(), inspection.unexpected.end());
    std::sort(inspection.links.begin(), inspection.links.end());
    return inspection;
}

}  // namespace

const RecordingInspection& RecordingState::require_inspection() const {
    // A state that was never filled has neither inspection nor message and falls back to
    // LISTING_MESSAGE. The returned reference points into this state and must not outlive it.
    if (!inspection) throw ImportFailure(inspection_error.empty() ? LISTING_MESSAGE : inspection_error);
    return *inspection;
}

std::string state_command(std::string_view name, bool with_checksums, bool with_description) {
    std::string command = "R=" + shell_quote(detail::remote(name)) + "; ";
    if (with_checksums) {
        command += "sha256sum";
        for (auto file : NATIVE_FILES) command += " " + in_folder(file);
        // sha256sum fails when even one file cannot be read; && then withholds :hashed, and
        // read_state refuses the whole checksum section.
        command += " && " + echo(HASHED) + "; ";
    }
    // A find that fails stops the && chain, so the next marker is absent and the reader rejects
    // the listing instead of taking part of it. -mindepth 1 leaves out the folder itself, whose
    // path would fail the prefix test in relative_lines.
    command += "if [ -d \"$R\" ] && [ ! -L \"$R\" ]; then " + echo(LISTING) +
               " && find \"$R\" -type f -print && " + echo(FILES_END) + " && find \"$R\" -type l -print && " +
               echo(LINKS_END) + " && find \"$R\" -mindepth 1 -type d -print && " + echo(LISTED) + "; fi; " +
               echo(SIZES) + "; for f in";
    for (auto file : NATIVE_FILES) command += " " + shell_quote(std::string(file));
    // Each file must yield exactly one line, a size or "-", or :sized is not where read_inspection
    // expects it.
    command += "; do if [ -f \"$R/$f\" ] && [ ! -L \"$R/$f\" ]; then stat -c %s \"$R/$f\"; else " +
               echo(NO_SIZE) + "; fi; done; " + echo(SIZED) + "; ";
    if (with_description) {
        // The bare echo after each file ends a last line that has no LF of its own, so the next
        // marker starts on a new line.
        command += echo(DESCRIPTION) + "; " + cat_regular("metainfo.json") + "; echo; " + echo(CAMERA0) +
                   "; " + cat_regular("Camera0/metainfo.csv") + "; echo; ";
    }
    return command + echo(END);
}

RecordingState read_state(std::string_view name, std::string_view output, bool with_checksums,
                          bool with_description) {
    const std::string folder = detail::remote(name);
    const auto lines = text::split_lines(output);
    RecordingState state;
    std::size_t at = 0;
    if (with_checksums) {
        const auto hashed = section(lines, at, HASHED);
        // Thrown outside the try below, so a checksum fault reaches the caller and no state is
        // returned.
        if (!hashed) throw ImportFailure(CHECKSUM_MESSAGE);
        state.checksums = detail::checksum_values(
            folder, *hashed, std::vector<std::string>(NATIVE_FILES.begin(), NATIVE_FILES.end()));
    }
    try {
        state.inspection = read_inspection(folder, lines, at, with_description, state);
        state.inspection->name = std::string(name);
    } catch (const ImportFailure& failure) {
        state.inspection_error = failure.message();
        // read_inspection fills both texts before its last checks, so a late failure would leave
        // them set without an inspection beside them. The checksums are kept.
        state.description.clear();
        state.camera0_csv.clear();
    }
    return state;
}

RecordingState recording_state(AdbBridge& adb, std::string_view name, bool with_checksums,
                               bool with_description) {
    const std::string output = adb.shell(state_command(name, with_checksums, with_description),
                                         with_checksums ? CHECKSUM_TIMEOUT : DEFAULT_TIMEOUT);
    return read_state(name, output, with_checksums, with_description);
}

std::string chained_state_command(std::string_view name, std::string_view next) {
    // The second command assigns R anew, so its steps work on the folder of `next`.
    return state_command(name, true, false) + "; " + state_command(next, true, false);
}

std::pair<RecordingState, std::optional<RecordingState>> read_chained_state(std::string_view name,
                                                                            std::string_view next,
                                                                            std::string_view output) {
    const auto lines = text::split_lines(output);
    const auto end = std::find(lines.begin(), lines.end(), END);
    // With :end at index 2 of five lines, indexes 0 to 2 go to `name` and 3 to 4 to `next`.
    // Without an :end the first part takes everything and `next` gets empty text, which lacks
    // :hashed and so leaves `second` absent.
    const auto split = end == lines.end() ? lines.end() : end + 1;
    std::pair<RecordingState, std::optional<RecordingState>> result;
    result.first =
        read_state(name, joined(lines, 0, static_cast<std::size_t>(split - lines.begin())), true, false);
    try {
        RecordingState ahead = read_state(
            next, joined(lines, static_cast<std::size_t>(split - lines.begin()), lines.size()), true, false);
        if (ahead.inspection) result.second = std::move(ahead);
    } catch (const ImportFailure&) {
        // The next import looks for itself.
    }
    return result;
}

std::pair<RecordingState, std::optional<RecordingState>> chained_recording_state(AdbBridge& adb,
                                                                                 std::string_view name,
                                                                                 std::string_view next) {
    const std::string output = adb.shell(chained_state_command(name, next), 2 * CHECKSUM_TIMEOUT);
    return read_chained_state(name, next, output);
}

std::optional<RecordingIdentity> described(const RecordingState& state, std::string_view name,
                                           std::string_view site_id) {
    // An incomplete folder ends here, before its description is parsed, so a half-written
    // description raises nothing.
    if (!state.inspection || !state.inspection->complete()) return std::nullopt;
    Json source;
    try {
        source = json_text::parse_strict(state.description, MAX_DESCRIPTION_BYTES);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(DESCRIPTION_MESSAGE);
    }
    return identity(source, state.camera0_csv, site_id, name, std::nullopt, USB_MISMATCH_MESSAGE);
}

std::map<std::string, std::int64_t> native_sizes(const RecordingInspection& inspection) {
    std::map<std::string, std::int64_t> result;
    for (auto file : NATIVE_FILES) {
        const auto size = inspection.sizes.find(std::string(file));
        // Files are checked in NATIVE_FILES order and the first fault decides: an absent file
        // ahead of an empty one gives SIZES_MESSAGE, the reverse gives NOT_FINISHED_MESSAGE.
        if (size == inspection.sizes.end()) throw ImportFailure(SIZES_MESSAGE);
        if (size->second == 0) throw ImportFailure(NOT_FINISHED_MESSAGE);
        result.insert(*size);
    }
    return result;
}

namespace detail {

bool is_native_file(std::string_view path) {
    return std::find(NATIVE_FILES.begin(), NATIVE_FILES.end(), path) != NATIVE_FILES.end();
}

std::map<std::string, std::string> checksum_values(const std::string& folder,
                                                   const std::vector<std::string>& lines,
                                                   const std::vector<std::string>& requested) {
    return checksum_lines(folder, lines, requested, CHECKSUM_MESSAGE, true);
}

}  // namespace detail

}  // namespace merovane::e2
