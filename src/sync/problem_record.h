// What the person is shown of an unfinished glasses recording: the size and SHA-256 of every file its folder
// held when the session listed it. The record travels with the problem row to the discard, which deletes only
// while the folder holds exactly these bytes; its digest is part of the pending problem discard's name, so
// that a discard cut short is finished by a later session, on any PC, only against the same record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/adb.h"
#include "core/recording.h"

namespace merovane {

// The recording changed on the glasses after the list showed it (or the list showed no record of it).
inline constexpr const char* PROBLEM_CHANGED =
    "この録画は一覧に表示した後に端末上で内容が変わったため、削除しませんでした。「端末を再確認」を押すと今の"
    "内容が表示されます。";

// One device command: the folder's entry names, then for each file `problem_files()` allows that is there,
// its size and its SHA-256, closed by a marker. The folder must be a real directory reached without links.
std::string problem_record_command(const std::string& root, const std::string& remote);
// Reads that command's answer. A name outside `problem_files()`, an entry that is no regular file, or a file
// listed but not hashed (or hashed but not listed) raises the device-data message; an answer without its
// closing marker the communication message.
FileDigests read_problem_record(const std::string& remote, std::string_view output);
// Runs the command (with the hashing time limit).
FileDigests problem_record(AdbBridge& adb, const std::string& root, const std::string& remote);

// Lowercase hex SHA-256 of the record's canonical text (one "name size sha256" line per file, by name).
std::string problem_record_digest(const FileDigests& record);

}  // namespace merovane
