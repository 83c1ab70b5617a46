// Reads one file chunk by chunk for the uploader, while each chunk is sent: the HTTP client asks for the
// chunk's bytes piece by piece as the connection takes them, each piece is read from the file straight into
// the buffer it is sent from and hashed there, on the sending thread. The digest therefore covers the very
// bytes handed over for sending, acknowledged ones only and in file order, so a file that changes while it
// is sent yields a digest that no longer matches its earlier hash. Memory: the HTTP client's piece, no chunk
// buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/checksum.h"
#include "service/http_client.h"

namespace merovane {

namespace platform {
class File;
}

// The file ended before the size recorded for it: it was shortened while being sent.
class FileShortened : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ChunkReader {
  public:
    // `file` must outlive the reader and every body it hands out. `hash`: keep the digest of the acknowledged
    // bytes (sending that starts at the file's first byte).
    ChunkReader(platform::File& file, std::uint64_t size, bool hash);
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // The body of the chunk of `length` bytes at `offset` (offset + length within the recorded size), read
    // from the file while it is sent. Reading it throws FileShortened when the file now ends before the
    // chunk does; other file errors of the operating system pass on unchanged. Every start of the body
    // (a retry of the request, libcurl sending it anew) forgets what an earlier start read of it.
    HttpBodyStream chunk_at(std::uint64_t offset, std::size_t length);

    // Drive holds the first `bytes` bytes of the chunk last handed out (0: none of it). Only a chunk read
    // whole and held whole, or not held at all, keeps the digest going: Drive keeping part of a chunk, or
    // more than was read of it, ends the digest (the caller then reads the file again to check it).
    void acknowledge(std::size_t bytes);

    // SHA-256 of the whole file when every byte of it, from the first, was read while being sent and
    // acknowledged; nothing otherwise (the reader did not hash, a chunk did not start where Drive's holding
    // ended, Drive kept part of a chunk, or the file is not held to its end). Finished after the call.
    std::optional<std::string> digest();

  private:
    std::size_t read(char* into, std::size_t room);
    void restart();

    platform::File& file_;
    std::uint64_t size_;
    bool hashing_;
    Sha256 sha_;          // over the bytes read so far: [0, read_to_)
    Sha256 chunk_start_;  // over [0, start_): what Drive held before the current chunk
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t read_to_ = 0;  // the next byte of the current chunk to read
    std::uint64_t held_ = 0;     // where Drive's holding ends: where the next chunk must start
};

}  // namespace merovane
