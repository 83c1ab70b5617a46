// The E2 recording contract shared by USB import and Wi-Fi receiver: folder name, the fourteen native files,
// and how the PC derives time, duration, unit id and metadata.json bytes from the device's description files.
// Pure functions: one recording always yields the same unit id and byte-identical metadata.json, on any PC or
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace merovane::e2 {

// The fourteen files of a complete E2 recording, in walking order (which is also code-point order).
inline constexpr std::array<std::string_view, 14> NATIVE_FILES = {
    "Audio/audio.mp4",
    "Audio/metainfo.csv",
    "Camera0/camera_params.json",
    "Camera0/metainfo.csv",
    "Camera0/video.mp4",
    "Camera1/camera_params.json",
    "Camera1/metainfo.csv",
    "Camera1/video.mp4",
    "Sensors/accel.csv",
    "Sensors/gyro.csv",
    "Sensors/imu_calibration.json",
    "Sensors/mag.csv",
    "id.txt",
    "metainfo.json",
};
// The only subfolders of a recording.
inline constexpr std::array<std::string_view, 4> NATIVE_FOLDERS = {"Audio", "Camera0", "Camera1", "Sensors"};
// The fifteen files of a PC recording folder: the native files, then the PC-written metadata.json.
inline constexpr std::array<std::string_view, 15> LOCAL_FILES = [] {
    std::array<std::string_view, 15> files{};
    for (std::size_t i = 0; i < NATIVE_FILES.size(); ++i) files[i] = NATIVE_FILES[i];
    files.back() = "metadata.json";
    return files;
}();

// A recording folder name is exactly eight ASCII digits, "_" and six ASCII digits (e.g. 20240501_093015).
inline constexpr std::string_view RECORDING_NAME = "[0-9]{8}_[0-9]{6}";
bool is_recording_name(std::string_view text);

inline constexpr std::string_view PREVIEW_FILE = "Camera0/video.mp4";
inline constexpr std::string_view PREVIEW_AUDIO_FILE = "Audio/audio.mp4";
inline constexpr std::string_view TIME_BASIS = "camera0-exposure-start-utc-ns";

inline constexpr const char* MISMATCH_MESSAGE = "E2の録画情報とフォルダ名が一致しません。";
inline constexpr const char* USB_MISMATCH_MESSAGE =
    "E2の録画情報とフォルダ名が一致しません。管理者に確認してください。";
inline constexpr const char* TIME_MESSAGE = "E2の録画日時を読み込めません。管理者に確認してください。";

// One described recording: its device folder name, derived unit id, and the full PC-written metadata object
// (which carries the same unit id).
struct RecordingIdentity {
    std::string name;
    std::string unit_id;
    Json metadata;
};

// The first exposure of camera 0 (column exposure_start_utc_ns of the first data row of Camera0/metainfo.csv)
// as "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds truncated. Raises ImportFailure(TIME_MESSAGE).
std::string created_at(std::string_view camera0_csv);

// "unit_{site}_{YYYYMMDDTHHMMSSmmmZ}_{suffix}", the suffix being the first 40 bits of
// SHA-256(serial U+0000 folder) as eight characters of the unit alphabet. Raises ImportFailure for a bad site
// id.
std::string unit_id(std::string_view site_id, std::string_view time_text, std::string_view serial,
                    std::string_view folder_name);

// (last − first) div 1000 over the first cells of the data rows of Camera0/metainfo.csv; 0 whenever that
// cannot be read or is not positive. Never fails.
std::int64_t duration_ms(std::string_view camera0_csv);

// Checks the device's metainfo.json (`source`) against the folder name and composes the PC metadata.
// `transport` is added to `source` only when given (the Wi-Fi receiver gives "wifi"). Raises ImportFailure
// with `mismatch_message`, TIME_MESSAGE, or a message of the shared metadata validation.
RecordingIdentity identity(const Json& source, std::string_view camera0_csv, std::string_view site_id,
                           std::string_view folder_name,
                           const std::optional<std::string>& transport = std::nullopt,
                           const std::string& mismatch_message = MISMATCH_MESSAGE);

// The exact bytes of metadata.json: two-space indentation, member order kept, non-ASCII as itself,
// Python-style numbers, one final LF.
std::string metadata_bytes(const Json& metadata);

// The expected SHA-256 of each of the fifteen LOCAL_FILES: the given native values plus the digest of
// metadata_bytes(metadata). Throws std::invalid_argument when a native file has no value.
std::map<std::string, std::string> local_expected(const std::map<std::string, std::string>& native_hashes,
                                                  const Json& metadata);

namespace detail {

// A decimal integer of device output: optional blanks around it and an optional sign; nothing when the text
// is not one or does not fit in 64 bits.
std::optional<std::int64_t> read_integer(std::string_view text);

}  // namespace detail

}  // namespace merovane::e2
