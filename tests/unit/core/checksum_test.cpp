#include "core/checksum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <thread>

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

TEST(Checksum, EventSetWhileHashingStopsWithinTheNextChunk) {
    // A pipe lets the test set the event after the first chunk was consumed and before the rest exists: a
    // routine that tests the event only at its start would finish and return a digest.
    testing::TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CancelEvent cancel;
    std::signal(SIGPIPE, SIG_IGN);  // the reader may close its end first
    std::thread writer([&] {
        std::FILE* out = std::fopen(fifo.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const std::string chunk(HASH_CHUNK_SIZE, 'x');
        std::fwrite(chunk.data(), 1, chunk.size(), out);
        std::fflush(out);  // returns once the reader has taken all but a pipe buffer of it
        cancel.set();
        for (int i = 0; i < 2; ++i) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) break;
            std::fflush(out);
        }
        std::fclose(out);
    });
    EXPECT_THROW(checksum(fifo, &cancel), ImportCancelled);
    writer.join();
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
