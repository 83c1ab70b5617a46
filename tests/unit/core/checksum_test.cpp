#include "core/checksum.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace merovane {
namespace {

TEST(Checksum, KnownDigests) {
    testing::TempDir dir;
    struct Case {
        std::string bytes;
        const char* sha256;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        testing::write_file(dir / "f", c.bytes);
        EXPECT_EQ(checksum(dir / "f"), c.sha256);
        EXPECT_EQ(sha256_hex(c.bytes), c.sha256);
    }
}

TEST(Checksum, FilesAcrossChunkBoundariesMatchOneShotDigest) {
    testing::TempDir dir;
    for (std::size_t size :
         {HASH_CHUNK_SIZE - 1, HASH_CHUNK_SIZE, HASH_CHUNK_SIZE + 1, 2 * HASH_CHUNK_SIZE + 7}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
        testing::write_file(dir / "f", bytes);
        EXPECT_EQ(checksum(dir / "f"), sha256_hex(bytes)) << size;
    }
}

TEST(Checksum, SetEventCancelsAndMissingFilePassesTheSystemError) {
    testing::TempDir dir;
    testing::write_file(dir / "f", "data");
    CancelEvent cancel;
    cancel.set();
    try {
        checksum(dir / "f", &cancel);
        FAIL() << "no cancellation";
    } catch (const ImportCancelled& error) {
        EXPECT_STREQ(error.what(), "処理を中止しました。");
    }
    EXPECT_THROW(checksum(dir / "missing"), std::filesystem::filesystem_error);
}

TEST(CancelEvent, WaitWakesWhenSetFromAnotherThread) {
    CancelEvent cancel;
    EXPECT_FALSE(cancel.wait_for(std::chrono::milliseconds(1)));
    std::thread setter([&] { cancel.set(); });
    EXPECT_TRUE(cancel.wait_for(std::chrono::seconds(30)));
    setter.join();
    EXPECT_THROW(check_cancelled(&cancel), ImportCancelled);
    EXPECT_NO_THROW(check_cancelled(nullptr));
}

}  // namespace
}  // namespace merovane
