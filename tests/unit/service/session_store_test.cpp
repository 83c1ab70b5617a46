/*
 * Tests the file that keeps the session token between runs. A token must pass the same rules on
 * both ways: save() refuses a bad one before it touches the disk, and load() treats bad content as
 * signed out and deletes it. What cannot be read as a regular file, such as a directory or a FIFO,
 * is an error and is left in place, while a symbolic link is removed or replaced without touching
 * its target. Every test that writes works in its own temporary folder, so none depends on
 * another.
 */
#include "service/session_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <set>

#include "core/errors.h"
#include "storage/settings.h"
#include "support/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 47 characters, well within the accepted 32 to 4096, so a test that adds one bad character
// changes only that.
const std::string TOKEN = "mst_" + std::string(43, 'A');

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Catches ImportFailure alone; an exception of another type leaves the helper and fails the test
// by itself.
void expect_failure(const std::function<void()>& action, const char* message) {
    try {
        action();
        ADD_FAILURE() << "no failure, expected " << message;
    } catch (const ImportFailure& failure) {
        EXPECT_STREQ(failure.what(), message);
    }
}

TEST(SessionToken, LengthAsciiAndNoWhiteSpace) {
    struct Case {
        std::string token;
        bool valid;
    } cases[] = {
        {std::string(32, 'a'), true},
        {std::string(4096, 'a'), true},
        {std::string(31, 'a'), false},
        {std::string(4097, 'a'), false},
        {"", false},
        {std::string(32, 'a') + "~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}", true},
        {std::string(32, 'a') + "\x7f",
         true},  // control characters other than white space are the service's affair
    };
    // Both ends of the range count as valid: 32 and 4096 pass, 31 and 4097 fail.
    for (const auto& c : cases) EXPECT_EQ(is_valid_session_token(c.token), c.valid) << c.token.size();
    // The blank sits between two runs of 20 letters. At 41 characters the length is fine, and
    // trimming the ends could not hide it.
    for (char blank : {' ', '\t', '\n', '\v', '\f', '\r', '\x1c', '\x1d', '\x1e', '\x1f'}) {
        EXPECT_FALSE(is_valid_session_token(std::string(20, 'a') + blank + std::string(20, 'a')))
            << int(blank);
    }
    EXPECT_FALSE(is_valid_session_token(std::string(32, 'a') + "é"));
}

TEST(SessionStore, SavesExactlyTheTokenOwnerOnlyByAtomicReplace) {
    TempDir dir;
    SessionStore store(dir / "settings" / "session.token");
    store.save(TOKEN);
    EXPECT_EQ(read_file(store.path()), TOKEN);  // no line end
    struct stat info {};
    ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "settings").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);  // the settings folder it created is the owner's only
    EXPECT_EQ(store.load(), TOKEN);

    const std::string next = std::string(4096, 'z');
    store.save(next);
    EXPECT_EQ(store.load(), next);
    EXPECT_EQ(names_in(dir / "settings"),
              std::set<std::string>{"session.token"});  // no temporary left behind
}

TEST(SessionStore, AnInvalidTokenIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    SessionStore store(dir / "settings" / "session.token");
    for (const std::string& token :
         {std::string(31, 'a'), std::string(4097, 'a'), TOKEN + " ", TOKEN + "é"}) {
        expect_failure([&] { store.save(token); }, TOKEN_INVALID_MESSAGE);
    }
    // Not even the folder exists, so the token is checked before save() prepares the place for it.
    EXPECT_FALSE(fs::exists(dir / "settings"));

    // An earlier token stays as it was.
    store.save(TOKEN);
    expect_failure([&] { store.save(std::string(4097, 'a')); }, TOKEN_INVALID_MESSAGE);
    EXPECT_EQ(store.load(), TOKEN);
}

TEST(SessionStore, InvalidContentSignsOutAndIsDeleted) {
    TempDir dir;
    SessionStore store(dir / "session.token");
    // A line end is not trimmed but makes the token invalid. The file is written anew for each
    // content because load() has just deleted the last one.
    for (const std::string& content :
         {TOKEN + "\n", TOKEN + "\r\n", std::string(31, 'a'), std::string(4097, 'a'), std::string(),
          TOKEN + "\xc3\xa9", std::string(100'000, 'a')}) {
        write_file(store.path(), content);
        EXPECT_EQ(store.load(), std::nullopt) << content.size();
        EXPECT_FALSE(fs::exists(store.path())) << content.size();
    }
}

TEST(SessionStore, MissingFileIsSignedOutAndUnreadableOneFails) {
    TempDir dir;
    SessionStore store(dir / "session.token");
    EXPECT_EQ(store.load(), std::nullopt);
    store.clear();  // nothing to delete is no error
    // A directory under the token's name gives a path that exists but cannot be read as a file,
    // which must not pass for being signed out.
    fs::create_directory(store.path());
    expect_failure([&] { store.load(); }, TOKEN_UNREADABLE_MESSAGE);
    EXPECT_TRUE(fs::is_directory(store.path()));
}

TEST(SessionStore, AFifoIsRefusedWithoutWaitingForAWriter) {
    TempDir dir;
    SessionStore store(dir / "session.token");
    // An ordinary open of a FIFO for reading blocks until someone opens it for writing, so load()
    // has to notice the file type without such a wait.
    ASSERT_EQ(::mkfifo(store.path().c_str(), 0600), 0);
    // Runs on another thread so that the test can stop waiting after 10 s.
    auto loading = std::async(std::launch::async,
                              [&] { expect_failure([&] { store.load(); }, TOKEN_UNREADABLE_MESSAGE); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the blocked reader so the test ends with a failure instead of hanging.
        const int writer = ::open(store.path().c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing fails when no reader has the FIFO open, so there may be
        // nothing to close.
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << "load() waited on the FIFO";
    }
    loading.get();
    EXPECT_TRUE(fs::is_fifo(store.path()));
}

TEST(SessionStore, ALinkIsRemovedOnLoadAndReplacedOnSaveNeverFollowed) {
    TempDir dir;
    const fs::path elsewhere = dir / "elsewhere.txt";
    write_file(elsewhere, TOKEN);
    SessionStore store(dir / "session.token");

    fs::create_symlink(elsewhere, store.path());
    // The target holds a valid token, so an empty result can only come from refusing the link.
    EXPECT_EQ(store.load(), std::nullopt);
    // symlink_status looks at the link itself, where a plain exists() would look at its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store.path())));
    EXPECT_EQ(read_file(elsewhere), TOKEN);

    fs::create_symlink(elsewhere, store.path());
    const std::string next(40, 'n');
    // Writing through the link would overwrite elsewhere.txt; replacing the name puts a regular
    // file where the link was.
    store.save(next);
    EXPECT_FALSE(fs::is_symlink(store.path()));
    EXPECT_EQ(read_file(store.path()), next);
    EXPECT_EQ(read_file(elsewhere), TOKEN);
}

TEST(SessionStore, ClearDeletesTheFile) {
    TempDir dir;
    SessionStore store(dir / "session.token");
    store.save(TOKEN);
    store.clear();
    EXPECT_FALSE(fs::exists(store.path()));
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST(SessionStore, DefaultsToTheSettingsFolder) {
    EXPECT_EQ(SessionStore().path(), settings_file("session.token"));
}

}  // namespace
}  // namespace merovane
