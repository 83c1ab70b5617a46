// The recording contract shared by every part of the program: folder and file names, the rules a recording's
// metadata.json must satisfy, the PC-issued unit id, and the files digest that binds approval, upload and
// deletion to exact bytes. Pure functions and constants only; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace merovane {

// The four payload files of a Darida recording, in copy order.
inline constexpr std::array<std::string_view, 4> FILES = {"rgb.mp4", "frames.jsonl", "imu.jsonl",
                                                          "metadata.json"};
inline constexpr std::array<std::string_view, 2> RECORDING_SCHEMAS = {"merovane.darida.raw.v1",
                                                                      "merovane.e2.raw.v1"};
inline constexpr std::string_view DARIDA_SCHEMA = RECORDING_SCHEMAS[0];
inline constexpr std::string_view E2_SCHEMA = RECORDING_SCHEMAS[1];
// Files that desktop file browsers drop into folders; ignored when a PC folder is checked, removed with it.
inline constexpr std::array<std::string_view, 3> DESKTOP_FILES = {".DS_Store", "Thumbs.db", "desktop.ini"};
inline constexpr std::array<std::string_view, 2> PACKAGES = {"io.merovane.darida.debug",
                                                             "io.merovane.darida"};
inline constexpr std::string_view UNIT_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t MAX_RECORDING_FILES = 1000;
inline constexpr std::size_t MAX_PATH_CHARACTERS = 240;

// Whole-text matches of the contract's patterns. Digits are ASCII digits only.
bool is_clip_name(std::string_view text);  // rec-YYYYMMDDTHHMMSS.mmmZ
bool is_hash(std::string_view text);       // 64 lowercase hexadecimal digits
bool is_unit_id(std::string_view text);
// The site part of a well-formed unit id ("local_tokyo" of "unit_local_tokyo_…Z_XXXXXXXX"); nothing for any
// other text. Site ids may contain "_", so only this exact part may be compared with a site id.
std::optional<std::string_view> unit_id_site(std::string_view unit_id);
bool is_site_id(std::string_view text);

// Downloads/Merovane/Darida in the user's home folder: the command-line importer's default output.
std::filesystem::path default_output();

// Number of Unicode code points in a UTF-8 text.
std::size_t code_point_count(std::string_view utf8);

// "unit_{site}_{UTC start to the millisecond}Z_{8 random characters}". `created_at` is the metadata value as
// read (text, or a number, or anything else, which cannot parse). Raises ImportFailure.
std::string create_unit_id(std::string_view site_id, const Json& created_at);

// Validates a recording's metadata against the nine rules, in order; returns it unchanged or raises the first
// rule's ImportFailure.
const Json& validate_metadata(const Json& metadata);

// True for a safe relative path with "/" separators: 1..240 characters, no backslash, no control character,
// not absolute, no empty, "." or ".." component.
bool valid_recording_path(std::string_view name);

// The validated metadata's `files`, in stored order.
std::vector<std::string> recording_files(const Json& metadata);

struct FileDigest {
    std::int64_t size = 0;
    std::string sha256;
    bool operator==(const FileDigest&) const = default;
};
using FileDigests = std::map<std::string, FileDigest>;

// The files digest: SHA-256 of the canonical compact JSON {"files":[{"bytes","path","sha256"}...],"unit_id"}
// with paths in code point order. Raises ImportFailure for a bad unit id, path, size or hash.
std::string unit_files_sha256(std::string_view unit_id, const FileDigests& files);
// The same from a JSON object mapping path → {"size": integer, "sha256": text}; booleans and floats are no
// sizes.
std::string unit_files_sha256(std::string_view unit_id, const Json& files);

}  // namespace merovane
