// The upload journal: one small private JSON file per recording and site recording how far the upload of that
// recording's exact bytes has come, so an interrupted upload resumes without resending finished files and
// refuses to resume when the bytes changed. A journal is validated whole; one bad member makes it unreadable.
// No lock of its own: its one writer (the uploader) holds the import lock of the state directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/json_text.h"
#include "storage/settings.h"

namespace merovane {

inline constexpr const char* UPLOAD_STATE_SCHEMA = "merovane.drive-upload.v4";
inline constexpr std::size_t MAX_UPLOAD_STATE_BYTES = 65536;

// `root`/`site_id` (root default: "uploads" beside the settings file). Creates nothing. Raises ImportFailure
// when a link is in the path or above it, or when the site id is malformed (it becomes a folder name).
std::filesystem::path state_directory(const SiteProfile& profile,
                                      const std::optional<std::filesystem::path>& root = std::nullopt);

// Returns `value` unchanged when it is a well-formed journal of this site (and of `unit_id` when one is
// named) whose stored files digest matches its files; raises ImportFailure otherwise.
const Json& validate_state(const Json& value, const SiteProfile& profile,
                           const std::optional<std::string>& unit_id = std::nullopt);

// Reads and validates a journal file; the size limit is tested before anything is parsed.
Json read_state(const std::filesystem::path& path, const SiteProfile& profile,
                const std::optional<std::string>& unit_id = std::nullopt);

// Unit ids of the site whose journal is readable and not completed. Unreadable journals are skipped silently;
// a missing state directory gives an empty set and creates nothing.
std::set<std::string> pending_unit_ids(const SiteProfile& profile,
                                       const std::optional<std::filesystem::path>& root = std::nullopt);

// The journal of one recording, opened when it exists (and then only if its files equal the manifest) or
// created and saved at once. `manifest` is a JSON object mapping each relative file name, in the metadata's
// order, to {"size": integer, "sha256": text}.
class UploadJournal {
  public:
    UploadJournal(SiteProfile profile, const std::string& unit_id, const Json& manifest,
                  const std::optional<std::filesystem::path>& root = std::nullopt);

    const SiteProfile& profile() const { return profile_; }
    const std::filesystem::path& path() const { return path_; }

    // Validates `value`, then writes it with write_private_json into the state directory (created owner-only
    // when missing). A validation failure writes nothing.
    void save() const;

    // The journal content; the uploader changes it and then calls save().
    Json value;

  private:
    SiteProfile profile_;
    std::optional<std::filesystem::path> root_;
    std::filesystem::path path_;
};

}  // namespace merovane
