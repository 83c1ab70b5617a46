#include "service/chunk_reader.h"

#include <algorithm>

#include "platform/fs.h"

namespace merovane {

ChunkReader::ChunkReader(platform::File& file, std::uint64_t size, std::size_t chunk_size, bool hash)
    : file_(file), size_(size), chunk_size_(chunk_size), hashing_(hash) {
    // Not zeroed: every byte handed out was read first. A file smaller than a chunk needs no more than
    // itself.
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, size));
    for (Buffer& buffer : buffers_) buffer.bytes.reset(new char[std::max<std::size_t>(capacity, 1)]);
}

ChunkReader::~ChunkReader() {
    if (helper_.valid()) helper_.wait();
}

std::size_t ChunkReader::length_at(std::uint64_t offset) const {
    return offset >= size_ ? 0
                           : static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, size_ - offset));
}

void ChunkReader::fill(Buffer& buffer, std::uint64_t offset) {
    buffer.valid = false;
    buffer.error = nullptr;
    buffer.offset = offset;
    buffer.size = file_.read_at(buffer.bytes.get(), length_at(offset), offset);
    buffer.valid = true;
}

void ChunkReader::wait_helper() {
    if (helper_.valid()) helper_.get();
}

std::string_view ChunkReader::chunk_at(std::uint64_t offset) {
    wait_helper();
    if (offset != held_) hashing_ = false;  // a gap or an overlap: no whole-file digest
    const int previous = current_;
    const int next = previous < 0 ? 0 : previous ^ 1;
    Buffer& chunk = buffers_[next];
    // The chunk read ahead serves only if it starts where Drive's holding ended (it does unless Drive kept
    // part of the last chunk, or none of it). A read ahead that failed is tried again here, where its error
    // reaches the caller.
    if (!chunk.valid || chunk.error || chunk.offset != offset) fill(chunk, offset);
    current_ = next;
    // While this chunk travels: hash what Drive acknowledged of the one before, then read the likely next
    // chunk into that buffer. Nothing else touches it until the next call, which waits for this work first.
    const std::size_t acknowledged = acknowledged_;
    acknowledged_ = 0;
    const std::uint64_t ahead = offset + chunk.size;
    const bool hash = hashing_ && acknowledged > 0;
    if (!hash && ahead >= size_) return {chunk.bytes.get(), chunk.size};
    Buffer& spare = buffers_[previous < 0 ? 1 : previous];
    spare.valid = false;
    helper_ = std::async(std::launch::async, [this, &spare, acknowledged, ahead, hash] {
        if (hash) sha_.update(spare.bytes.get(), acknowledged);
        if (ahead >= size_) return;
        try {
            fill(spare, ahead);
        } catch (...) {
            spare.error = std::current_exception();
            spare.offset = ahead;
            spare.valid = true;
        }
    });
    return {chunk.bytes.get(), chunk.size};
}

void ChunkReader::acknowledge(std::size_t bytes) {
    if (current_ < 0) return;
    const Buffer& chunk = buffers_[current_];
    acknowledged_ = std::min(bytes, chunk.size);
    held_ = chunk.offset + acknowledged_;
}

std::optional<std::string> ChunkReader::digest() {
    wait_helper();
    if (!hashing_) return std::nullopt;
    if (current_ >= 0 && acknowledged_ > 0) sha_.update(buffers_[current_].bytes.get(), acknowledged_);
    acknowledged_ = 0;
    hashing_ = false;  // finished: a second call has nothing to give
    return sha_.hex_digest();
}

}  // namespace merovane
