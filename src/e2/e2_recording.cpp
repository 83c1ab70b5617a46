/*
 * Turns the description files of one device recording into the values the PC stores about it:
 * start time, unit id, duration, metadata object and expected hashes. identity drives the
 * derivation: it checks the device's JSON against the folder name, calls created_at, feeds that
 * time into unit_id, and composes metadata that must pass validate_metadata. The camera CSV text
 * is parsed afresh for the time and for the duration, so the functions share no state. Bad
 * identity, time or site id ends in ImportFailure, while an unreadable duration merely becomes 0.
 */
#include "e2/e2_recording.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/checksum.h"
#include "core/errors.h"
#include "core/iso_time.h"
#include "core/recording.h"
#include "core/text.h"

namespace merovane::e2 {

namespace {

constexpr const char* SITE_MESSAGE = "事業所の設定に誤りがあります。管理者に確認してください。";
// Counted in code points, not bytes, so a serial with multi-byte characters gets the same
// allowance as an ASCII one.
constexpr std::size_t MAX_SERIAL_CHARACTERS = 128;
constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

using Row = std::vector<std::string>;

// Comma-separated rows as the device writes them: a field may be enclosed in double quotes (a doubled quote
// is one quote, line ends inside quotes belong to the field); a quote inside an unquoted field is a plain
// character. Lines end at LF, CR LF or CR; a blank line gives an empty row.
std::vector<Row> csv_rows(std::string_view text) {
    std::vector<Row> rows;
    Row row;
    std::string field;
    bool in_row = false;  // the current line has produced a field (or a separator) so far
    bool at_field_start = true;
    bool quoted = false;  // inside a quoted section
    auto end_field = [&] {
        row.push_back(std::move(field));
        // A moved-from string has an unspecified value, so it is cleared before the next field is
        // collected in it.
        field.clear();
        at_field_start = true;
    };
    auto end_row = [&] {
        // After "a," in_row is still set, so the empty field behind the last comma is kept and the
        // row has two fields. A blank line skips this step and is pushed as an empty row, which
        // callers have to step over.
        if (in_row) end_field();
        rows.push_back(std::move(row));
        row.clear();
        in_row = false;
        at_field_start = true;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field.push_back(c);
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else {
                // at_field_start stays false after the closing quote, so text up to the next comma
                // joins the same field: "ab"c is read as abc, and a further quote there is a plain
                // character.
                quoted = false;
            }
            continue;
        }
        if (c == '\n' || c == '\r') {
            // CR LF is consumed as one line end; otherwise the LF would add an empty row after
            // each line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_row();
            continue;
        }
        in_row = true;
        if (c == ',') {
            end_field();
        } else if (c == '"' && at_field_start) {
            quoted = true;
            at_field_start = false;
        } else {
            field.push_back(c);
            at_field_start = false;
        }
    }
    // Keeps a last line that has no line end. Text that ends in a line end adds no extra row, and
    // a quote still open at the end closes with the text.
    if (in_row) end_row();
    return rows;
}

}  // namespace

namespace detail {

// The digits are gathered as an unsigned magnitude and the sign is applied last, because the
// negative range reaches one further than the positive one. A sign without digits gives nothing,
// and so does a blank between sign and digits.
std::optional<std::int64_t> read_integer(std::string_view raw) {
    std::string_view text = merovane::text::trim(raw);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tests for overflow before multiplying. With magnitude 1844674407370955161 a digit 5
        // still fits, giving exactly UINT64_MAX, while a digit 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // The magnitude 2^63 has no positive int64 counterpart to negate, so INT64_MIN is returned
        // directly.
        return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                      : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace detail

// Only the shape is tested, not the calendar: 99999999_999999 passes.
bool is_recording_name(std::string_view text) {
    if (text.size() != 15 || text[8] != '_') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

std::string created_at(std::string_view camera0_csv) {
    const auto rows = csv_rows(camera0_csv);
    if (rows.empty()) throw ImportFailure(TIME_MESSAGE);
    const Row& header = rows.front();
    const auto column = std::find(header.begin(), header.end(), "exposure_start_utc_ns");
    if (column == header.end()) throw ImportFailure(TIME_MESSAGE);
    const auto index = static_cast<std::size_t>(column - header.begin());
    // Empty rows between the header and the data are skipped. Starting at begin() + 1 is valid
    // only because an empty table was refused above.
    const auto data = std::find_if(rows.begin() + 1, rows.end(), [](const Row& row) { return !row.empty(); });
    // A data row may be shorter than the header, so the column index is checked against this row
    // before it is used.
    if (data == rows.end() || index >= data->size()) throw ImportFailure(TIME_MESSAGE);
    const auto nanos = detail::read_integer((*data)[index]);
    if (!nanos || *nanos < 0) throw ImportFailure(TIME_MESSAGE);
    // For 1714555815123456789 this gives 1714555815 seconds and 123 milliseconds, printed as
    // 2024-05-01T09:30:15.123Z. Negative values were refused above, so the remainder cannot be
    // negative.
    const std::int64_t seconds = *nanos / NANOS_PER_SECOND;
    const std::int64_t millis = (*nanos % NANOS_PER_SECOND) / 1'000'000;
    // Whole seconds are scaled to microseconds, which cannot overflow because the value was just
    // divided by a billion. The milliseconds are carried separately into the text.
    const auto parts = iso_time::utc_parts(seconds * 1'000'000);
    if (!parts) throw ImportFailure(TIME_MESSAGE);
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts->year, parts->month,
                  parts->day, parts->hour, parts->minute, parts->second, static_cast<int>(millis));
    return out;
}

std::string unit_id(std::string_view site_id, std::string_view time_text, std::string_view serial,
                    std::string_view folder_name) {
    if (!is_site_id(site_id)) throw ImportFailure(SITE_MESSAGE);
    std::string iso;
    // The parser is handed a numeric offset in place of "Z"; other characters pass through
    // unchanged.
    for (char c : time_text) {
        if (c == 'Z') {
            iso += "+00:00";
        } else {
            iso.push_back(c);
        }
    }
    const auto micros = iso_time::parse_utc_micros(iso);
    const auto parts = micros ? iso_time::utc_parts(*micros) : std::nullopt;
    if (!parts) throw ImportFailure(TIME_MESSAGE);
    char compact[32];
    // The example time 2024-05-01T09:30:15.123Z becomes 20240501T093015123Z. Anything finer than a
    // millisecond is cut off, not rounded.
    std::snprintf(compact, sizeof compact, "%04d%02d%02dT%02d%02d%02d%03dZ", parts->year, parts->month,
                  parts->day, parts->hour, parts->minute, parts->second, parts->microsecond / 1000);

    std::string keyed(serial);
    // The zero byte marks where the serial ends, so serial "ab" with folder "c" and serial "a"
    // with folder "bc" hash different input.
    keyed.push_back('\0');
    keyed.append(folder_name);
    const std::string digest = sha256_hex(keyed);
    const std::uint64_t bits =
        std::stoull(digest.substr(0, 10), nullptr, 16);  // first five bytes, big-endian
    std::string suffix;
    // Splits the 40 bits into eight groups of five, highest first, each an index from 0 to 31 into
    // UNIT_ALPHABET. Hex digits 0000000021 give index 0 six times and then index 1 twice.
    for (int shift = 35; shift >= 0; shift -= 5) suffix.push_back(UNIT_ALPHABET[(bits >> shift) & 31]);
    return "unit_" + std::string(site_id) + "_" + compact + "_" + suffix;
}

std::int64_t duration_ms(std::string_view camera0_csv) {
    const auto rows = csv_rows(camera0_csv);
    if (rows.empty()) return 0;
    std::vector<std::int64_t> values;
    for (auto row = rows.begin() + 1; row != rows.end(); ++row) {
        if (row->empty()) continue;
        // Takes the first cell whatever its heading, unlike created_at, which looks its column up
        // by name. One unreadable cell makes the whole duration 0, even if it lies between the
        // first and last rows.
        const auto value = detail::read_integer(row->front());
        if (!value) return 0;
        values.push_back(*value);
    }
    // Only the two end values are compared; the order of the rows between them is not checked.
    if (values.size() < 2 || values.back() < values.front()) return 0;
    // The difference of two int64 values with last >= first always fits in 64 unsigned bits.
    const std::uint64_t span =
        static_cast<std::uint64_t>(values.back()) - static_cast<std::uint64_t>(values.front());
    // First 1000000 and last 3500999 give a span of 2500999 and a result of 2500. After the
    // division even the largest span fits in int64.
    return static_cast<std::int64_t>(span / 1000);
}

RecordingIdentity identity(const Json& source, std::string_view camera0_csv, std::string_view site_id,
                           std::string_view folder_name, const std::optional<std::string>& transport,
                           const std::string& mismatch_message) {
    if (!source.is_object()) throw ImportFailure(mismatch_message);
    const auto serial = source.find("deviceSn");
    const auto session = source.find("sessionId");
    if (serial == source.end() || !serial->is_string() || session == source.end() || !session->is_string()) {
        throw ImportFailure(mismatch_message);
    }
    const std::string& device_sn = serial->get_ref<const std::string&>();
    // The serial must be non-empty because it goes into the unit id, and the session id must equal
    // the folder name exactly.
    if (device_sn.empty() || code_point_count(device_sn) > MAX_SERIAL_CHARACTERS ||
        session->get_ref<const std::string&>() != folder_name) {
        throw ImportFailure(mismatch_message);
    }
    // The same time text goes into the unit id and into created_at, so the two agree to the
    // millisecond.
    const std::string time = created_at(camera0_csv);
    const std::string unit = unit_id(site_id, time, device_sn, folder_name);

    // A key the device left out becomes JSON null, so the member is still present in the metadata.
    auto copied = [&source](const char* key) {
        const auto it = source.find(key);
        return it == source.end() ? Json() : *it;
    };
    Json files = Json::array();
    for (auto file : LOCAL_FILES) files.push_back(std::string(file));
    Json description = Json::object();
    description["device"] = "tobi-e2";
    description["device_serial"] = device_sn;
    description["recording_name"] = std::string(folder_name);
    description["dataset_type"] = copied("datasetType");
    description["chunk_index"] = copied("chunkIndex");
    description["time_basis"] = std::string(TIME_BASIS);
    // Without a transport the member is omitted rather than set to null, which changes the bytes
    // of metadata.json and hence its digest.
    if (transport) description["transport"] = *transport;

    Json metadata = Json::object();
    metadata["schema"] = std::string(E2_SCHEMA);
    metadata["unit_id"] = unit;
    metadata["site_id"] = std::string(site_id);
    metadata["created_at"] = time;
    metadata["actual_duration_ms"] = duration_ms(camera0_csv);
    metadata["preview_file"] = std::string(PREVIEW_FILE);
    metadata["preview_audio_file"] = std::string(PREVIEW_AUDIO_FILE);
    metadata["files"] = std::move(files);
    metadata["source"] = std::move(description);
    // Runs on the finished object, so a failure here means no identity is returned.
    validate_metadata(metadata);
    return RecordingIdentity{std::string(folder_name), unit, std::move(metadata)};
}

// local_expected hashes exactly this output, so a metadata.json written in any other form would
// not match its expected digest.
std::string metadata_bytes(const Json& metadata) {
    return json_text::pretty(metadata, true);
}

std::map<std::string, std::string> local_expected(const std::map<std::string, std::string>& native_hashes,
                                                  const Json& metadata) {
    std::map<std::string, std::string> expected;
    // Walks the fixed list rather than the given map, so extra entries in native_hashes are
    // ignored and a missing one throws.
    for (auto file : NATIVE_FILES) {
        const auto it = native_hashes.find(std::string(file));
        if (it == native_hashes.end())
            throw std::invalid_argument("local_expected: no value for a native file");
        expected.emplace(it->first, it->second);
    }
    expected.emplace("metadata.json", sha256_hex(metadata_bytes(metadata)));
    return expected;
}

}  // namespace merovane::e2
