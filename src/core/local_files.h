// Checks of a PC recording folder that every part reuses: it holds exactly the files its metadata lists (plus
// desktop litter), no links anywhere, and — for verify_local — every file's SHA-256 equals the expected
// value.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/json_text.h"
#include "platform/directory.h"

namespace merovane {

inline constexpr std::size_t MAX_METADATA_BYTES = 1024 * 1024;

// The whole regular file `name` of a held folder, read by its size up to `limit` bytes; nothing when it holds
// more. A link, a FIFO or a device there, and file errors, raise std::filesystem::filesystem_error.
std::optional<std::string> read_small_file(const platform::Directory& folder, const std::string& name,
                                           std::size_t limit);

// Validates the folder's file set against `metadata` (or its own metadata.json when absent). Returns the
// metadata used. Raises ImportFailure.
Json validate_local_files(const std::filesystem::path& directory,
                          const std::optional<Json>& metadata = std::nullopt);
// The same for a folder already held: its entries, subfolders and files are all reached through the held
// folder without following links, so whatever happens to the names above it meanwhile, what is judged is
// that folder.
Json validate_local_files(const platform::Directory& folder,
                          const std::optional<Json>& metadata = std::nullopt);

// validate_local_files, then the SHA-256 of every listed file against `expected` (file name → value), then a
// fresh read of metadata.json that must equal `metadata`. Raises ImportFailure / ImportCancelled.
void verify_local(const std::filesystem::path& directory, const std::map<std::string, std::string>& expected,
                  const Json& metadata, const CancelEvent* cancel_event = nullptr);

// The same, with the SHA-256 values of the folder's files already computed by the caller after the files were
// written (a private staging folder hashed while the device hashed its originals). Files missing from
// `local_digests` are hashed here.
void verify_local(const std::filesystem::path& directory, const std::map<std::string, std::string>& expected,
                  const Json& metadata, const CancelEvent* cancel_event,
                  const std::map<std::string, std::string>* local_digests);

// verify_local of a folder already held (validate_local_files above): what is verified is the held folder
// itself, even when a name above it was swapped for a link after it was opened.
void verify_local(const platform::Directory& folder, const std::map<std::string, std::string>& expected,
                  const Json& metadata, const CancelEvent* cancel_event = nullptr,
                  const std::map<std::string, std::string>* local_digests = nullptr);

}  // namespace merovane
