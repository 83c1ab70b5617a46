// The Wi-Fi receiver's store over a real temporary folder, driven by sequences of file, check and finish
// requests decoded from the input (names and paths from small sets that include hostile ones, bodies and
// digests from the input). After every request nothing may exist outside the library and staging folders,
// and a file reported received must be in staging with exactly the announced SHA-256.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/checksum.h"
#include "core/errors.h"
#include "e2/e2_recording.h"
#include "e2/wifi_store.h"

namespace {

namespace fs = std::filesystem;
using namespace merovane;
using namespace merovane::e2::wifi;

// The first two names have the same shape and differ by one second, so requests can hit one
// recording twice or move between two. The third climbs out of its folder, and the last is one
// digit short.
const std::array<const char*, 4> NAMES = {"20240501_093015", "20240501_093016", "../20240501_093015",
                                          "20240501_09301"};

// Decodes the fuzz input front to back. Past the end, byte() gives 0 and bytes() gives a shorter
// or empty string, so a request that has begun always decodes fully.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return offset_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
    std::string bytes(std::size_t count) {
        // The inner min keeps the subtraction from wrapping below zero. With 5 bytes left, a
        // request for 47 returns 5.
        count = std::min(count, size_ - std::min(offset_, size_));
        std::string out(reinterpret_cast<const char*>(data_ + offset_), count);
        offset_ += count;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// Plays the peer's connection: once the bytes run out, read returns 0, which is how a body cut
// short looks to the store.
class Body : public ByteSource {
  public:
    explicit Body(std::string bytes) : bytes_(std::move(bytes)) {}
    std::size_t read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min(size, bytes_.size() - offset_);
        std::memcpy(buffer, bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }

  private:
    std::string bytes_;
    std::size_t offset_ = 0;
};

const fs::path& root() {
    // Created once per process, so fuzzers running side by side do not share a folder. The pattern
    // is a writable array because mkdtemp fills in the X characters in place.
    static const fs::path path = [] {
        char pattern[] = "/tmp/merovane-fuzz-store-XXXXXX";
        return fs::path(::mkdtemp(pattern));
    }();
    return path;
}

// Every entry below the run folder lies in the library or the staging folder.
void check_contained(const fs::path& run) {
    // Looks at direct children only, which is where one step up from staging lands:
    // staging/../20240501_093015 would appear here.
    for (const auto& entry : fs::directory_iterator(run)) {
        const auto name = entry.path().filename();
        if (name != "library" && name != "staging") __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path run = root() / "run";
    // Each input starts with an empty store, so a failure replays from that input alone.
    fs::remove_all(run);
    fs::create_directories(run);
    RecordingStore store(run / "library", run / "staging", "site-a");
    Input input(data, size);
    for (int request = 0; request < 24 && !input.empty(); ++request) {
        const std::uint8_t verb = input.byte() % 3;
        const std::string name = NAMES[input.byte() % NAMES.size()];
        const std::uint8_t path_choice = input.byte();
        // Choices below 240 pick a native file by remainder, 15 giving index 1. Of the 16 values
        // left, odd ones climb a level and even ones name metadata.json.
        const std::string relative = path_choice < 240 ? std::string(e2::NATIVE_FILES[path_choice % 14])
                                                       : (path_choice % 2 ? "../id.txt" : "metadata.json");
        const std::size_t length = input.byte() % 48;
        const std::string body = input.bytes(length);
        const bool honest = input.byte() % 4 != 0;
        const std::string sha256 = honest ? sha256_hex(body) : std::string(64, 'a');
        try {
            if (verb == 0) {
                // When the extra byte is a multiple of 8, half the body is withheld while the full
                // size is still announced: 10 announced, 5 sent.
                Body source(body.substr(0, body.size() - (input.byte() % 8 == 0 ? body.size() / 2 : 0)));
                store.store_file(source, name, relative, body.size(), sha256);
                const fs::path target = store.staging() / name / relative;
                // Reached only if store_file returned without throwing, so the digest must match
                // even when a false one was announced. A trap is no exception, so the handlers
                // below cannot swallow it.
                if (checksum(target) != sha256) __builtin_trap();
            } else if (verb == 1) {
                store.has_file(name, relative, body.size(), sha256);
            } else {
                std::map<std::string, FileEntry> entries;
                for (auto native : e2::NATIVE_FILES) {
                    const fs::path file = store.staging() / name / std::string(native);
                    std::error_code error;
                    if (fs::is_regular_file(fs::symlink_status(file, error)))
                        entries[std::string(native)] = FileEntry{fs::file_size(file), checksum(file)};
                }
                // Only a complete set of files gets its true manifest digest; otherwise the body's
                // digest stands in as a wrong one.
                const std::string manifest =
                    entries.size() == e2::NATIVE_FILES.size() ? manifest_digest(entries) : sha256;
                store.finish_recording(name, manifest);
            }
        } catch (const ImportFailure&) {
        } catch (const fs::filesystem_error&) {
        }
        // Runs after refused requests too, so a stray file left behind by a failure is also
        // caught.
        check_contained(run);
    }
    return 0;
}
