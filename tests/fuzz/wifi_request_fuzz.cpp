// Arbitrary bytes as one Wi-Fi request header: the line reader and header checks must end in a request or
// ImportFailure, never a crash, and never hold more than one line of the peer's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "e2/wifi_protocol.h"

namespace {

using namespace merovane::e2::wifi;

// Hands out the input in pieces of varying size, as a network would.
class FuzzSource : public ByteSource {
  public:
    FuzzSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(char* buffer, std::size_t size) override {
        if (offset_ >= size_) return 0;
        std::size_t n = std::min({size, size_ - offset_, std::size_t{1} + data_[offset_] % 97});
        std::memcpy(buffer, data_ + offset_, n);
        offset_ += n;
        return n;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // With the real token spliced in after the first line, the fuzzer reaches the verb-specific lines too.
    // The input's last byte decides (its first is the verb's, whose "M" would never choose the splice), so a
    // verb line from the dictionary is followed by the token in half of the inputs.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (auto lf = bytes.find('\n'); lf != std::string::npos && data[size - 1] % 2 == 0)
        bytes.insert(lf + 1, TOKEN + "\n");
    FuzzSource source(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    RequestReader reader(source);
    try {
        Request request = read_request(reader, TOKEN);
        if (request.verb == Verb::file && request.size > MAX_FILE_SIZE + 1) __builtin_trap();
        char body[64];
        while (reader.read(body, sizeof body) > 0) {
        }
    } catch (const merovane::ImportFailure&) {
    }
    return 0;
}
