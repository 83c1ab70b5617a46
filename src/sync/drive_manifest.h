// The Drive manifest a Darida retirement is bound to: for each of the four payload files its Drive file id,
// size and SHA-256, plus the Drive folder id, read afresh from the service and checked whole. Its digest is
// written into the pending folder name, so any PC that resumes a retirement deletes only against the very
// manifest the first PC verified.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "service/drive.h"

namespace merovane {

struct ManifestFile {
    std::string id;
    std::int64_t size = 0;
    std::string sha256;
    bool operator==(const ManifestFile&) const = default;
};

struct DriveManifest {
    std::string folder_id;
    std::map<std::string, ManifestFile> files;  // exactly the four payload files
    std::string digest;
};

// SHA-256 (lowercase hex) of the ASCII canonical JSON
// {"files":{name:{"id","sha256","size"}...},"folder_id":F}.
std::string manifest_digest(const std::string& folder_id, const std::map<std::string, ManifestFile>& files);

// Reads and validates the unit's manifest. Every shortcoming of the answer is device_cleanup::DRIVE_CHANGED;
// a failure of the reader itself (the service unreachable, a cancellation) passes on unchanged.
DriveManifest read_manifest(const DriveRecordReader& drive_reader, const std::string& unit_id);

}  // namespace merovane
