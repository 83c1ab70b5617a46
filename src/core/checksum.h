// Streamed SHA-256 of a file: read in cache-sized pieces, so any file size is hashed in a fixed, small amount
// of memory, and the cancel event is tested before every 8 MiB of data, so a cancellation takes effect within
// one chunk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/errors.h"

namespace merovane {

namespace platform {
class File;
}

inline constexpr std::size_t HASH_CHUNK_SIZE = 8 * 1024 * 1024;
inline constexpr std::size_t HASH_READ_SIZE = 256 * 1024;

// Lowercase hexadecimal SHA-256 of the file's bytes. Raises ImportCancelled when the event is set; file
// errors of the operating system pass on unchanged.
std::string checksum(const std::filesystem::path& path, const CancelEvent* cancel_event = nullptr);
// The same over a file already open (read from its current position to the end).
std::string checksum(platform::File& file, const CancelEvent* cancel_event = nullptr);

// Incremental SHA-256 for callers that already hold the bytes (digests of texts, data passing through).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    // Takes over the state of `other` (which stays as it is): the digest continues from where `other` stands.
    void copy_from(const Sha256& other);
    // Lowercase hexadecimal digest; the object is finished afterwards.
    std::string hex_digest();

  private:
    void* context_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace merovane
