#include "service/chunk_reader.h"

#include <algorithm>

#include "platform/fs.h"

namespace merovane {

ChunkReader::ChunkReader(platform::File& file, std::uint64_t size, bool hash)
    : file_(file), size_(size), hashing_(hash) {}

HttpBodyStream ChunkReader::chunk_at(std::uint64_t offset, std::size_t length) {
    if (offset > size_ || length > size_ - offset) throw std::invalid_argument("chunk beyond the file");
    if (offset != held_) hashing_ = false;  // a gap or an overlap: no whole-file digest
    if (hashing_) chunk_start_.copy_from(sha_);
    start_ = read_to_ = offset;
    end_ = offset + length;
    return HttpBodyStream{length, [this](char* into, std::size_t room) { return read(into, room); },
                          [this] { restart(); }};
}

void ChunkReader::restart() {
    // The bytes of an earlier start may never have reached Drive: the digest goes back to the chunk's start.
    if (hashing_) sha_.copy_from(chunk_start_);
    read_to_ = start_;
}

std::size_t ChunkReader::read(char* into, std::size_t room) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, end_ - read_to_));
    if (wanted == 0) return 0;
    const std::size_t got = file_.read_at(into, wanted, read_to_);
    // read_at returns fewer bytes only at the end of the file: it ends before the size recorded for it.
    if (got < wanted) throw FileShortened("the file ends before its recorded size");
    // Hashed here, in the buffer the client sends from, after the read and before the send: the digest is
    // of the bytes that go out.
    if (hashing_) sha_.update(into, got);
    read_to_ += got;
    return got;
}

void ChunkReader::acknowledge(std::size_t bytes) {
    const std::uint64_t length = end_ - start_;
    if (bytes == 0) {
        if (hashing_) sha_.copy_from(chunk_start_);
        read_to_ = start_;
        return;
    }
    held_ = start_ + std::min<std::uint64_t>(bytes, length);
    // The digest stands at read_to_; it describes Drive's holding only when that is where the holding ends.
    if (bytes != length || read_to_ != end_) hashing_ = false;
}

std::optional<std::string> ChunkReader::digest() {
    const bool whole = hashing_ && held_ == size_;
    hashing_ = false;  // finished: a second call has nothing to give
    if (!whole) return std::nullopt;
    return sha_.hex_digest();
}

}  // namespace merovane
