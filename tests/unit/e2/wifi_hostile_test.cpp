// The Wi-Fi receiver's store against what a hostile or careless world does to it: folders swapped for links
// while a body arrives, before a recording is verified or before it is published, a window reading the count
// of new recordings while a finish hashes a large file, and a close while whole-file hashes run. Large files
// are sparse, so they cost no disk, only hashing time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/checksum.h"
#include "e2/e2_recording.h"
#include "e2/wifi_receiver.h"
#include "e2/wifi_store.h"
#include "platform/tcp.h"
#include "support/temp_dir.h"

namespace merovane::e2::wifi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

const std::string TOKEN(64, 'a');
const std::string HASH(64, 'b');
const std::string NAME = "20240501_093015";
// Hashing this much takes seconds even at memory speed: long enough for everything a test does meanwhile.
constexpr std::uintmax_t LARGE = 16ull << 30;
const char* CANCELLED = "処理を中止しました。";

std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportFailure& failure) {
        return failure.message();
    }
    return "";
}

// The fourteen native files of a recording in `folder`, the first of them large.
void stage_recording(const fs::path& folder) {
    for (auto native : NATIVE_FILES) write_file(folder / std::string(native), "x");
    fs::resize_file(folder / std::string(NATIVE_FILES.front()), LARGE);
}

// A body that arrives in two pieces; between them the world changes.
class InterruptedBody : public ByteSource {
  public:
    InterruptedBody(std::string body, std::function<void()> meanwhile)
        : body_(std::move(body)), meanwhile_(std::move(meanwhile)) {}
    std::size_t read(char* buffer, std::size_t size) override {
        if (offset_ == 1 && meanwhile_) std::exchange(meanwhile_, {})();
        const std::size_t n = std::min<std::size_t>({size, body_.size() - offset_, offset_ == 0 ? 1 : size});
        std::copy_n(body_.data() + offset_, n, buffer);
        offset_ += n;
        return n;
    }

  private:
    std::string body_;
    std::function<void()> meanwhile_;
    std::size_t offset_ = 0;
};

TEST(WifiStore, AFolderSwappedForALinkDuringABodyCannotLeadTheFileOutOfStaging) {
    struct Case {
        const char* relative_path;
        const char* swapped;  // below staging
    } cases[] = {{"Camera0/video.mp4", "20240501_093015/Camera0"}, {"id.txt", "20240501_093015"}};
    const std::string body = "recorded bytes";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative_path);
        TempDir dir;
        RecordingStore store(dir / "library", dir / "staging", "site-a");
        fs::create_directories(store.staging() / c.swapped);
        fs::create_directories(dir / "outside");
        const fs::path moved = dir / "outside" / "moved";
        InterruptedBody input(body, [&] {
            fs::rename(store.staging() / c.swapped, moved);
            fs::create_directory_symlink(moved, store.staging() / c.swapped);
        });
        const std::string digest = sha256_hex(body);
        EXPECT_EQ(failure_of([&] { store.store_file(input, NAME, c.relative_path, body.size(), digest); }),
                  PATH_MESSAGE);
        // Nothing landed where the link leads, not even a temporary file.
        EXPECT_TRUE(fs::is_empty(moved));
        EXPECT_TRUE(fs::is_empty(dir / "library"));
    }
}

// A complete recording as the E2 pushes it, staged in `folder`; gives its manifest digest.
std::string stage_complete_recording(const fs::path& folder) {
    std::map<std::string, FileEntry> entries;
    for (auto native : NATIVE_FILES) {
        const std::string path(native);
        std::string bytes = "bytes of " + path;
        if (path == "metainfo.json")
            bytes = R"({"deviceSn": "E2SN0001", "sessionId": "20240501_093015", "datasetType": "standard"})";
        if (path == "Camera0/metainfo.csv")
            bytes =
                "frame_timestamp_us,exposure_start_utc_ns\n1,1714555815250999999\n2,1714555816000000000\n";
        write_file(folder / path, bytes);
        entries[path] = FileEntry{bytes.size(), sha256_hex(bytes)};
    }
    return manifest_digest(entries);
}

TEST(WifiStore, ALibraryFolderSwappedForALinkCannotLeadAFinishedRecordingElsewhere) {
    // The library folder moved away and a link left in its place, to the moved folder or to another one.
    for (const char* target : {"moved", "other"}) {
        SCOPED_TRACE(target);
        TempDir dir;
        RecordingStore store(dir / "library", dir / "staging", "site_demo");
        const std::string manifest = stage_complete_recording(store.staging() / NAME);
        const fs::path outside = dir / "outside";
        fs::create_directories(outside / "other");
        fs::rename(store.output(), outside / "moved");
        fs::create_directory_symlink(outside / target, store.output());
        EXPECT_EQ(failure_of([&] { store.finish_recording(NAME, manifest); }), FOLDER_LINK_MESSAGE);
        // Nothing was published anywhere; the recording waits in staging for the next finish.
        EXPECT_TRUE(fs::is_empty(outside / "moved"));
        EXPECT_TRUE(fs::is_empty(outside / "other"));
        EXPECT_EQ(store.new_pc_recording_count(), 0u);

        // With the library back in its place, the same finish publishes it there.
        fs::remove(store.output());
        fs::rename(outside / "moved", store.output());
        const auto [published, uploaded] = store.finish_recording(NAME, manifest);
        EXPECT_FALSE(uploaded);
        EXPECT_TRUE(fs::is_regular_file(store.output() / published.unit_id / "Camera0" / "metainfo.csv"));
        EXPECT_FALSE(fs::exists(store.staging() / NAME));
    }
}

// Between the hash and the verification, the staging folder is moved away and its name made a link to a clean
// copy; meanwhile the folder that was hashed may be changed. What is verified must be that folder, the one
// the finish publishes, never the copy the name now leads to.
TEST(WifiStore, AStagingFolderSwappedForALinkBeforeTheVerificationCannotHaveOtherBytesVerified) {
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"unchanged", nullptr},
        {"a link added",
         [](const fs::path& f) { fs::create_directory_symlink("/", f / "Camera0" / "root"); }},
        {"metadata.json changed", [](const fs::path& f) { write_file(f / "metadata.json", "{}"); }},
    };
    for (const auto& [label, change] : cases) {
        SCOPED_TRACE(label);
        TempDir dir;
        RecordingStore store(dir / "library", dir / "staging", "site_demo");
        const std::string manifest = stage_complete_recording(store.staging() / NAME);
        const fs::path hashed = dir / "hashed";
        store.set_before_verification([&, &change = change] {
            fs::copy(store.staging(), dir / "clean", fs::copy_options::recursive);
            fs::rename(store.staging(), hashed);
            fs::create_directory_symlink(dir / "clean", store.staging());
            if (change) change(hashed / NAME);
        });
        const std::string failure = failure_of([&] { store.finish_recording(NAME, manifest); });
        // The copy behind the link is never touched.
        EXPECT_TRUE(fs::is_regular_file(dir / "clean" / NAME / "metadata.json"));
        if (!change) {
            // The folder hashed is the one published.
            EXPECT_EQ(failure, "");
            EXPECT_FALSE(fs::exists(hashed / NAME));
            EXPECT_EQ(store.new_pc_recording_count(), 1u);
            continue;
        }
        EXPECT_NE(failure, "");
        EXPECT_TRUE(fs::is_empty(store.output()));
        EXPECT_TRUE(fs::exists(hashed / NAME / "Camera0" / "video.mp4"));
        EXPECT_EQ(store.new_pc_recording_count(), 0u);
    }
}

// A recording finished again while its unit is already in the library: the staged copy goes, and with the
// staging folder's name swapped for a link meanwhile, only the copy that was hashed goes.
TEST(WifiStore, AStagedCopyOfAPublishedRecordingIsRemovedFromTheFolderHashed) {
    TempDir dir;
    RecordingStore store(dir / "library", dir / "staging", "site_demo");
    const std::string manifest = stage_complete_recording(store.staging() / NAME);
    const auto [first, uploaded] = store.finish_recording(NAME, manifest);
    EXPECT_FALSE(uploaded);
    stage_complete_recording(store.staging() / NAME);
    const fs::path hashed = dir / "hashed";
    store.set_before_verification([&] {
        fs::copy(store.staging(), dir / "other", fs::copy_options::recursive);
        fs::rename(store.staging(), hashed);
        fs::create_directory_symlink(dir / "other", store.staging());
    });
    const auto [again, uploaded_again] = store.finish_recording(NAME, manifest);
    EXPECT_EQ(again, first);
    EXPECT_FALSE(uploaded_again);
    EXPECT_FALSE(fs::exists(hashed / NAME));
    EXPECT_TRUE(fs::is_regular_file(dir / "other" / NAME / "Camera0" / "video.mp4"));
    EXPECT_TRUE(fs::is_regular_file(store.output() / first.unit_id / "metadata.json"));
}

TEST(WifiStore, TheCountOfNewRecordingsIsReadWhileAFinishHashes) {
    TempDir dir;
    RecordingStore store(dir / "library", dir / "staging", "site-a");
    stage_recording(store.staging() / NAME);
    std::string outcome;
    std::thread finisher([&] { outcome = failure_of([&] { store.finish_recording(NAME, HASH); }); });
    std::this_thread::sleep_for(300ms);  // the finish is hashing the large file by now, holding the lock
    EXPECT_EQ(store.new_pc_recording_count(), 0u);
    store.cancel();
    finisher.join();
    // The count came back while the finish was still hashing: the cancel reached it in the middle of its
    // hash.
    EXPECT_EQ(outcome, CANCELLED);
}

TEST(WifiReceiver, ClosingCancelsTheWholeFileHashesOfCheckRequests) {
    TempDir dir;
    Receiver receiver(dir / "library", dir / "staging", "site-a", TOKEN, std::nullopt, {}, "127.0.0.1", 0);
    write_file(receiver.store().staging() / NAME / "Camera0" / "video.mp4", "");
    fs::resize_file(receiver.store().staging() / NAME / "Camera0" / "video.mp4", LARGE);
    receiver.start();
    // More check requests than hashes may run at once: some hash, the others wait for a slot.
    std::vector<platform::TcpConnection> checks;
    for (int i = 0; i < 6; ++i) {
        checks.push_back(platform::TcpConnection::connect("127.0.0.1", receiver.port(), 2s));
        checks.back().send_all(std::string(CHECK_FILE_VERB) + "\n" + TOKEN + "\n" + NAME +
                               "\nCamera0/video.mp4\n" + std::to_string(LARGE) + "\n" + HASH + "\n\n");
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (receiver.active_connections() < checks.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    receiver.close();
    // Every check was ended by the close rather than answered after its hash.
    for (auto& check : checks) EXPECT_EQ(check.read_some(100, 5s), std::string(REJECTED) + "\n");
}

// A request this PC cannot store (here a folder stands where the temporary file must go) is refused on the
// wire and also reported, so the window can say that the PC, not the E2, needs attention.
TEST(WifiReceiver, ARequestThePcCannotStoreIsReportedAsAStorageFailure) {
    TempDir dir;
    std::mutex mutex;
    std::vector<std::string> reported;
    ReceiverOptions options;
    options.on_storage_failure = [&](const std::string& message) {
        std::lock_guard<std::mutex> guard(mutex);
        reported.push_back(message);
    };
    Receiver receiver(dir / "library", dir / "staging", "site-a", TOKEN, std::nullopt, {}, "127.0.0.1", 0,
                      options);
    write_file(receiver.store().staging() / NAME / "Camera0" / "video.mp4.receiving" / "kept", "x");
    receiver.start();
    auto push = platform::TcpConnection::connect("127.0.0.1", receiver.port(), 2s);
    push.send_all(std::string(FILE_VERB) + "\n" + TOKEN + "\n" + NAME + "\nCamera0/video.mp4\n1\n" +
                  sha256_hex("x") + "\n\nx");
    EXPECT_EQ(push.read_some(100, 5s), std::string(REJECTED) + "\n");
    receiver.close();
    EXPECT_EQ(reported, std::vector<std::string>{STORAGE_MESSAGE});
}

}  // namespace
}  // namespace merovane::e2::wifi
