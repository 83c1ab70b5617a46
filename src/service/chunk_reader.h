// Reads one file chunk by chunk for the uploader, keeping the disk and the hashing off the sending path.
// While a chunk travels, one helper thread hashes the bytes Drive acknowledged of the chunk before it and
// then reads the next chunk ahead, so the next request starts as soon as the answer is in. The digest covers
// the very bytes handed out for sending, acknowledged ones only and in file order, so a file that changes
// while it is sent yields a digest that no longer matches its earlier hash. Memory: two buffers of one chunk
// each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/checksum.h"

namespace merovane {

namespace platform {
class File;
}

class ChunkReader {
  public:
    // `file` must outlive the reader. `hash`: keep the digest of the acknowledged bytes (sending that starts
    // at the file's first byte).
    ChunkReader(platform::File& file, std::uint64_t size, std::size_t chunk_size, bool hash);
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // The chunk at `offset`: the smaller of the chunk size and the bytes up to the recorded size, fewer when
    // the file is now shorter, empty when it ends at or before `offset`. The bytes stay unchanged until the
    // next call. File errors of the operating system pass on unchanged.
    std::string_view chunk_at(std::uint64_t offset);

    // Drive holds the first `bytes` bytes of the chunk last handed out (0: none of it); they join the digest.
    void acknowledge(std::size_t bytes);

    // SHA-256 of every acknowledged byte in file order, from the first byte of the file to the last one
    // acknowledged; nothing when the reader does not hash, or when the chunks handed out did not each start
    // where Drive's holding ended.
    std::optional<std::string> digest();

  private:
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        std::uint64_t offset = 0;
        std::size_t size = 0;
        bool valid = false;
        std::exception_ptr error;  // of a read ahead: the chunk is read again when it is asked for
    };

    std::size_t length_at(std::uint64_t offset) const;
    void fill(Buffer& buffer, std::uint64_t offset);
    void wait_helper();

    platform::File& file_;
    std::uint64_t size_;
    std::size_t chunk_size_;
    bool hashing_;
    Sha256 sha_;
    Buffer buffers_[2];
    int current_ = -1;              // the buffer last handed out
    std::size_t acknowledged_ = 0;  // of the current buffer, not hashed yet
    std::uint64_t held_ = 0;        // where Drive's holding ends: where the next chunk must start
    std::future<void> helper_;
};

}  // namespace merovane
