/*
 * Turns the recording folders on the PC into sorted rows for display. scan_recordings passes each
 * entry of a folder to read_recording, leaves out those that throw and sorts the rest.
 * read_recording checks the metadata and the files it lists before it fills a row through the text
 * helpers. Their order matters in one place: the shown time is worked out first, because the sort
 * key depends on whether it is known. No state is kept between calls, so each scan reads the disk
 * again.
 */
#include "storage/library.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/errors.h"
#include "core/iso_time.h"
#include "core/local_files.h"
#include "core/recording.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/unicode.h"
#include "storage/settings.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

constexpr const char* SITE_MESSAGE = "事業所の設定に誤りがあります。もう一度ログインしてください。";
constexpr const char* PLACE_MESSAGE =
    "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。";
constexpr const char* FOLDER_MESSAGE =
    "この録画を開けません。もう一度「端末を再確認」を押して確認してください。";
constexpr const char* METADATA_MESSAGE = "録画情報を読み込めません。管理者に確認してください。";
constexpr const char* FILE_MESSAGE =
    "録画に必要なファイルを読み込めません。もう一度「端末を再確認」を押して確認してください。";
constexpr const char* NAME_MESSAGE = "録画情報とフォルダ名が一致しません。管理者に確認してください。";

constexpr const char* DEFAULT_PREVIEW = "rgb.mp4";

// The error_code overload makes a path that is missing or cannot be queried give false instead of
// an exception.
bool is_real_directory(const fs::path& path) {
    std::error_code error;
    return !platform::is_link(path) && fs::is_directory(fs::symlink_status(path, error));
}

bool is_real_file(const fs::path& path) {
    std::error_code error;
    return !platform::is_link(path) && fs::is_regular_file(fs::symlink_status(path, error));
}

// Accepts any JSON value, so nested lookups can be chained: a source that is text rather than an
// object simply has no members.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool is_e2(const Json& metadata) {
    const Json* source = member(metadata, "source");
    if (source == nullptr) return false;
    const Json* device = member(*source, "device");
    return device != nullptr && device->is_string() && device->get<std::string>() == "tobi-e2";
}

// Without a usable time the recording's name stands in, if there is one. Otherwise the key is
// created_at as written, compared as text, so time order relies on its year-first form.
std::string sort_key_of(const Json& metadata, const std::string& shown_time) {
    if (shown_time == UNKNOWN_SHOOTING_TIME) {
        const Json* source = member(metadata, "source");
        const Json* name = source == nullptr ? nullptr : member(*source, "recording_name");
        if (name != nullptr && name->is_string()) return name->get<std::string>();
    }
    // A created_at that is not text sorts like a missing one: first, before every dated recording.
    const Json* created = member(metadata, "created_at");
    return created != nullptr && created->is_string() ? created->get<std::string>() : std::string();
}

// `text` without the blanks at either end (ideographic spaces included).
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view IDEOGRAPHIC_SPACE = "\xe3\x80\x80";
    // One pass removes at most one blank of each kind per end, so mixed blanks need repeats. For
    // space, ideographic space, space, "a", the first pass takes two, the second takes one and the
    // third finds nothing and ends the loop.
    for (bool changed = true; changed;) {
        changed = false;
        for (const std::string_view blank :
             {std::string_view(" "), std::string_view("\t"), std::string_view("\r"), IDEOGRAPHIC_SPACE}) {
            if (text.starts_with(blank)) text.remove_prefix(blank.size()), changed = true;
            if (text.ends_with(blank)) text.remove_suffix(blank.size()), changed = true;
        }
    }
    return text;
}

}  // namespace

// Anything that is not a number from 0 to MAX_DURATION_MS gives 0, so a bad duration does not stop
// a recording from being listed. Unsigned values are tested first because is_number_integer is
// true for them too.
std::int64_t duration_ms(const Json& actual_duration_ms) {
    std::int64_t milliseconds = 0;
    if (actual_duration_ms.is_number_unsigned()) {
        auto value = actual_duration_ms.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(MAX_DURATION_MS))
            milliseconds = static_cast<std::int64_t>(value);
    } else if (actual_duration_ms.is_number_integer()) {
        auto value = actual_duration_ms.get<std::int64_t>();
        if (value >= 0 && value <= MAX_DURATION_MS) milliseconds = value;
    } else if (actual_duration_ms.is_number_float()) {
        double value = actual_duration_ms.get<double>();
        // The range is tested before the cast, since converting an out-of-range double to an
        // integer is undefined. NaN fails the comparison and leaves 0; 1999.9 becomes 1999.
        if (value >= 0 && value <= static_cast<double>(MAX_DURATION_MS)) {
            milliseconds = static_cast<std::int64_t>(value);  // truncated to whole milliseconds
        }
    }
    return milliseconds;
}

std::string duration_text(const Json& actual_duration_ms) {
    // Part seconds are dropped, not rounded. If the limit allows it, 3725999 ms gives 3725 s and
    // the text 1:02:05. Hours are not wrapped into days.
    const std::int64_t seconds = duration_ms(actual_duration_ms) / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

// Gives the first line that is not blank, looking through the title before the note. A title made
// up of blanks therefore falls through to the note, and empty text means neither had anything to
// show.
std::string caption_of(const Json& metadata) {
    for (const char* key : {"title", "note"}) {
        const Json* value = member(metadata, key);
        if (value == nullptr || !value->is_string()) continue;
        std::string_view rest = value->get_ref<const std::string&>();
        while (!rest.empty()) {
            // Without a newline find gives npos, which min turns into the rest of the text.
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            const std::string_view line = trimmed(rest.substr(0, end));
            if (!line.empty()) return std::string(line);
            // Steps past the newline too, capped so that the last line, which has none, does not
            // run beyond the end.
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }
    return {};
}

std::string created_text(const Json& metadata) {
    const Json* created = member(metadata, "created_at");
    if (created == nullptr || !created->is_string()) return UNKNOWN_SHOOTING_TIME;
    std::string text = created->get<std::string>();
    // Writes the UTC mark as a numeric offset before parsing: 03:04:05Z becomes 03:04:05+00:00.
    // The search resumes after the six inserted characters.
    for (auto at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6))
        text.replace(at, 1, "+00:00");
    const auto micros = iso_time::parse_utc_micros(text);
    if (!micros) return UNKNOWN_SHOOTING_TIME;
    // The year as written (before any zone conversion): a parsed text always opens with four digits.
    const int written_year = std::stoi(text.substr(0, 4));
    // An early year is distrusted just for this device; other sources keep theirs. Returning the
    // unknown text also makes sort_key_of prefer the recording's name.
    if (written_year < 2000 && is_e2(metadata)) return UNKNOWN_SHOOTING_TIME;
    // Rounds down for times before 1970 too, where plain division would round towards zero. -1
    // microsecond gives -1 second, and -1500000 gives (1500000 + 999999) / 1000000 = 2, so -2.
    const std::int64_t seconds = *micros >= 0 ? *micros / 1'000'000 : -((-*micros + 999'999) / 1'000'000);
    const auto local = platform::local_time(seconds);
    // The zone conversion can push the year out of range: 20:00 UTC on 9999/12/31 is already in
    // year 10000 at +09:00.
    if (!local || local->tm_year + 1900 < 1 || local->tm_year + 1900 > 9999) return UNKNOWN_SHOOTING_TIME;
    char shown[32];
    std::snprintf(shown, sizeof shown, "%04d/%02d/%02d %02d:%02d:%02d", local->tm_year + 1900,
                  local->tm_mon + 1, local->tm_mday, local->tm_hour, local->tm_min, local->tm_sec);
    return shown;
}

fs::path recordings_directory(const std::string& site_id, const std::optional<fs::path>& root) {
    if (!is_site_id(site_id)) throw ImportFailure(SITE_MESSAGE);
    const fs::path base = root ? *root : settings_path().parent_path() / "data";
    const fs::path directory = base / site_id / "recordings";
    // The link check must come before create_directories, which could otherwise make folders at a
    // link's target.
    if (platform::has_link_in_path(directory)) throw ImportFailure(PLACE_MESSAGE);
    fs::create_directories(directory);
    return directory;
}

Recording read_recording(const fs::path& directory) {
    // A path with a trailing separator has an empty filename, so "x/abc/" is reduced to "x/abc"
    // before its name is used as the unit id.
    const fs::path folder = directory.has_filename() ? directory : directory.parent_path();
    const std::string name = platform::path_to_utf8(folder.filename());
    if (!is_real_directory(folder) || !is_unit_id(name)) throw ImportFailure(FOLDER_MESSAGE);

    const fs::path metadata_file = folder / "metadata.json";
    if (!is_real_file(metadata_file) || fs::file_size(metadata_file) > MAX_METADATA_BYTES) {
        throw ImportFailure(METADATA_MESSAGE);
    }
    const Json metadata = json_text::read_file_strict(metadata_file, MAX_METADATA_BYTES);
    // Validation has to come before the listed names are joined to the folder below. Its failures,
    // like parse errors from the line above, are passed on to the caller.
    validate_metadata(metadata);
    validate_local_files(folder, metadata);
    std::uint64_t size_bytes = 0;
    for (const auto& listed : recording_files(metadata)) {
        const fs::path file = folder / fs::u8path(listed);
        // A link, a missing file and an empty file all count as size 0, so one test refuses all
        // three.
        const std::uint64_t size = is_real_file(file) ? fs::file_size(file) : 0;
        if (size == 0) throw ImportFailure(FILE_MESSAGE);
        size_bytes += size;
    }
    const Json* unit_id = member(metadata, "unit_id");
    // The row takes its unit id from the folder name, so a renamed folder must not pass for
    // another recording.
    if (unit_id == nullptr || !unit_id->is_string() || unit_id->get<std::string>() != name) {
        throw ImportFailure(NAME_MESSAGE);
    }

    Recording row;
    row.path = directory;
    row.unit_id = name;
    row.created_text = created_text(metadata);
    row.sort_key = sort_key_of(metadata, row.created_text);
    const Json* duration = member(metadata, "actual_duration_ms");
    // A missing duration is passed as JSON null, which gives 0 and the text 0:00:00.
    row.duration_text = duration_text(duration == nullptr ? Json() : *duration);
    row.duration_ms = duration_ms(duration == nullptr ? Json() : *duration);
    row.size_bytes = size_bytes;
    row.caption = caption_of(metadata);
    // validate_metadata has made sure both preview names are listed files (and that preview_file is not
    // null).
    const Json* preview = member(metadata, "preview_file");
    row.preview_path =
        folder / fs::u8path(preview == nullptr ? DEFAULT_PREVIEW : preview->get<std::string>());
    const Json* audio = member(metadata, "preview_audio_file");
    // Missing and null both mean there is no separate preview audio, and the row's path is left
    // unset.
    if (audio != nullptr && !audio->is_null())
        row.preview_audio_path = folder / fs::u8path(audio->get<std::string>());
    return row;
}

std::vector<Recording> scan_recordings(const fs::path& root) {
    std::error_code error;
    // A root that is missing, is a link or is not a folder gives an empty list rather than an
    // error.
    if (platform::is_link(root) || !fs::is_directory(fs::symlink_status(root, error))) return {};
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(root)) entries.push_back(entry.path());
    // Directory iteration has no specified order, so the paths are collected and sorted before
    // reading.
    std::sort(entries.begin(), entries.end());

    std::vector<Recording> rows;
    rows.reserve(entries.size());
    for (const auto& entry : entries) {
        try {
            rows.push_back(read_recording(entry));
        } catch (const std::exception&) {
            // A folder that cannot be read is simply not listed; the window re-reads it with a message when
            // asked.
        }
    }
    // Ascending order puts the smallest key first. Rows with equal keys are ordered by unit id, so
    // repeated scans of the same folders agree.
    std::stable_sort(rows.begin(), rows.end(), [](const Recording& a, const Recording& b) {
        return std::tie(a.sort_key, a.unit_id) < std::tie(b.sort_key, b.unit_id);
    });
    return rows;
}

}  // namespace merovane
