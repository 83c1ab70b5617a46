// The Wi-Fi receiver's files: the administrator's configuration, the history file and the staging path rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "e2/wifi_config.h"
#include "e2/wifi_protocol.h"
#include "e2/wifi_receiver.h"
#include "e2/wifi_store.h"
#include "support/temp_dir.h"

namespace merovane::e2::wifi {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Both are 64 lowercase hexadecimal characters, the form a token must have; the different letters
// keep token and digest apart.
const std::string TOKEN(64, 'a');
const std::string HASH(64, 'b');

// Returns the message of the ImportFailure the action throws, or an empty string when it returns
// normally, so a table row with "" expects success. An exception of another type passes through
// and fails the test.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportFailure& failure) {
        return failure.message();
    }
    return "";
}

TEST(WifiConfig, ReadsOnlyAValidConfigurationForTheSelectedSite) {
    TempDir dir;
    const fs::path path = dir / "e2-wifi-receiver.json";
    // The extra "note" member is tolerated: the valid row below is accepted with it in place.
    const Json good = {{"schema", CONFIG_SCHEMA},
                       {"site_id", "site-a"},
                       {"port", 45820},
                       {"token", TOKEN},
                       {"note", "ignored"}};
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* message;
    };
    // Ports 0 and 65536 lie just outside 1 to 65535. The values true and 80.0 must be refused by
    // their JSON type, not converted to 1 or 80; 80.0 is written with its decimal point and so
    // reads back as a floating-point number.
    const Case cases[] = {
        {"valid", [](Json&) {}, ""},
        {"another site", [](Json& v) { v["site_id"] = "site-b"; }, CONFIG_INVALID_MESSAGE},
        {"port 0", [](Json& v) { v["port"] = 0; }, CONFIG_INVALID_MESSAGE},
        {"port 65536", [](Json& v) { v["port"] = 65536; }, CONFIG_INVALID_MESSAGE},
        {"port true", [](Json& v) { v["port"] = true; }, CONFIG_INVALID_MESSAGE},
        {"port 80.0", [](Json& v) { v["port"] = 80.0; }, CONFIG_INVALID_MESSAGE},
        {"upper-case token", [](Json& v) { v["token"] = std::string(64, 'A'); }, CONFIG_INVALID_MESSAGE},
        {"short token", [](Json& v) { v["token"] = std::string(63, 'a'); }, CONFIG_INVALID_MESSAGE},
        {"other schema", [](Json& v) { v["schema"] = "merovane.e2-wifi-receiver.v2"; },
         CONFIG_INVALID_MESSAGE},
        {"array", [](Json& v) { v = Json::array(); }, CONFIG_INVALID_MESSAGE},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's change out of the next.
        Json value = good;
        c.change(value);
        write_file(path, value.dump());
        EXPECT_EQ(failure_of([&] { read_config(path, "site-a"); }), c.message) << c.name;
    }
    write_file(path, good.dump());
    // This is mode 0646: others may read and write, so read_config has to narrow it to 0600 while
    // still returning the configuration.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read | fs::perms::others_write);
    auto config = read_config(path, "site-a");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->port, 45820);
    EXPECT_EQ(config->token, TOKEN);
    // It holds the secret: a file others could read or change is made the owner's only.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Text cut off inside an object and, below, a byte that UTF-8 never uses get the unreadable
    // message, not the one for wrong values.
    write_file(path, "{\"schema\": ");
    EXPECT_EQ(failure_of([&] { read_config(path, "site-a"); }), CONFIG_UNREADABLE_MESSAGE);
    write_file(path, "\xff");
    EXPECT_EQ(failure_of([&] { read_config(path, "site-a"); }), CONFIG_UNREADABLE_MESSAGE);
    // Missing, oversized, linked or not a file: no receiver, nothing reported.
    write_file(path, good.dump() + std::string(16385, ' '));
    // Spaces after a JSON value are legal, so the size alone stands against this file: the padding
    // by itself is one byte more than 16 KiB.
    EXPECT_FALSE(read_config(path, "site-a"));
    EXPECT_FALSE(read_config(dir / "missing.json", "site-a"));
    write_file(dir / "real.json", good.dump());
    // The link's target is a valid configuration, so the empty result comes from the link itself.
    fs::create_symlink(dir / "real.json", dir / "link.json");
    EXPECT_FALSE(read_config(dir / "link.json", "site-a"));
    EXPECT_FALSE(read_config(dir.path(), "site-a"));
}

// Builds a history with one complete recording and applies the change last, so a row can alter or
// remove any part of an otherwise valid document.
Json history_with(const std::function<void(Json&)>& change) {
    Json files = Json::object();
    for (auto path : NATIVE_FILES) files[std::string(path)] = {{"size", 10}, {"sha256", HASH}};
    Json record = {{"unit_id", "unit_site-a_20240501T093015250Z_FW39XE2Z"},
                   {"manifest", HASH},
                   {"google_drive_upload_completed", false},
                   {"files", files}};
    Json value = {{"schema", PC_RECORDINGS_SCHEMA},
                  {"site_id", "site-a"},
                  {"recordings", {{"20240501_093015", record}}}};
    change(value);
    return value;
}

TEST(WifiHistory, IsReadWholeOrRefusedWithOneMessage) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* message;
    };
    // The return type must be spelled Json&: a deduced one would be a copy, and a row's change
    // would never reach the history that is written.
    const auto record = [](Json& v) -> Json& { return v["recordings"]["20240501_093015"]; };
    // "bad name" adds its entry beside the valid one, so a single bad entry refuses the whole
    // file. The number 1 for a flag and true for a size are refused by type.
    const Case cases[] = {
        {"valid", [](Json&) {}, ""},
        {"manifest a number", [&](Json& v) { record(v)["manifest"] = 5; }, HISTORY_INVALID_MESSAGE},
        {"another site", [](Json& v) { v["site_id"] = "site-b"; }, HISTORY_INVALID_MESSAGE},
        {"older schema", [](Json& v) { v["schema"] = "merovane.e2-wifi-pc-recordings.v3"; },
         HISTORY_INVALID_MESSAGE},
        {"bad name", [](Json& v) { v["recordings"]["2024_1"] = v["recordings"]["20240501_093015"]; },
         HISTORY_INVALID_MESSAGE},
        {"flag not boolean", [&](Json& v) { record(v)["google_drive_upload_completed"] = 1; },
         HISTORY_INVALID_MESSAGE},
        {"size boolean", [&](Json& v) { record(v)["files"]["id.txt"]["size"] = true; },
         HISTORY_INVALID_MESSAGE},
        {"size 0", [&](Json& v) { record(v)["files"]["id.txt"]["size"] = 0; }, HISTORY_INVALID_MESSAGE},
        {"thirteen files", [&](Json& v) { record(v)["files"].erase("id.txt"); }, HISTORY_INVALID_MESSAGE},
        {"metadata.json listed",
         [&](Json& v) {
             // Taking one file out as another goes in keeps the count the same, so the refusal
             // rests on the name.
             record(v)["files"].erase("id.txt");
             record(v)["files"]["metadata.json"] = {{"size", 1}, {"sha256", HASH}};
         },
         HISTORY_INVALID_MESSAGE},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "history.json", history_with(c.change).dump());
        // Building the store is enough to raise the message: the history is checked in the
        // constructor, not at first use.
        EXPECT_EQ(
            failure_of([&] { RecordingStore(dir / "lib", dir / "stage", "site-a", dir / "history.json"); }),
            c.message)
            << c.name;
    }
    TempDir dir;
    write_file(dir / "history.json", "{");
    EXPECT_EQ(failure_of([&] { RecordingStore(dir / "lib", dir / "stage", "site-a", dir / "history.json"); }),
              HISTORY_UNREADABLE_MESSAGE);
    // One byte over the limit gives the same message as text that cannot be parsed.
    write_file(dir / "history.json", std::string(MAX_HISTORY_BYTES + 1, ' '));
    EXPECT_EQ(failure_of([&] { RecordingStore(dir / "lib", dir / "stage", "site-a", dir / "history.json"); }),
              HISTORY_UNREADABLE_MESSAGE);
}

TEST(WifiStore, StagingPathsStayInsideTheRecordingFolder) {
    TempDir dir;
    RecordingStore store(dir / "lib", dir / "stage", "site-a");
    // The folder's mode must be exactly 0700; the mask leaves out the set-id and sticky bits.
    EXPECT_EQ(fs::status(store.staging()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(store.file_path("20240501_093015", "Camera0/video.mp4"),
              store.staging() / "20240501_093015" / "Camera0" / "video.mp4");
    // The element type is deduced from the first, spelled-out pair, and the braces after it
    // convert to that type. Both arguments are judged: the recording name "20240501_09301" is one
    // digit short, and "metadata.json" is refused although it has no folder part.
    for (auto [name, path] : {std::pair{"20240501_093015", "../x"},
                              {"20240501_093015", "Camera2/video.mp4"},
                              {"20240501_093015", "metadata.json"},
                              {"20240501_09301", "id.txt"},
                              {"../20240501_093015", "id.txt"}}) {
        EXPECT_EQ(failure_of([&] { store.file_path(name, path); }), PATH_MESSAGE) << name << " " << path;
    }
    // A link planted inside the staging folder would lead writes elsewhere.
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(store.staging() / "20240502_000000");
    fs::create_directory_symlink(dir / "elsewhere", store.staging() / "20240502_000000" / "Camera0");
    // "Camera0/video.mp4" passed the name rule above, so here the link on the way to it is what is
    // refused.
    EXPECT_EQ(failure_of([&] { store.file_path("20240502_000000", "Camera0/video.mp4"); }), PATH_MESSAGE);
    // The same check one level higher: now the recording folder itself is the link.
    fs::create_directory_symlink(dir / "elsewhere", store.staging() / "20240503_000000");
    EXPECT_EQ(failure_of([&] { store.file_path("20240503_000000", "id.txt"); }), PATH_MESSAGE);
    // Library or staging folder given as a link.
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
    EXPECT_EQ(failure_of([&] { RecordingStore(dir / "linked", dir / "stage", "site-a"); }),
              FOLDER_LINK_MESSAGE);
}

TEST(WifiProtocol, TokenComparisonAndAnswerLines) {
    EXPECT_TRUE(token_matches(TOKEN, TOKEN));
    // Only the last character differs, so a comparison that stopped early would wrongly accept it.
    EXPECT_FALSE(token_matches(TOKEN.substr(0, 63) + "b", TOKEN));
    EXPECT_FALSE(token_matches(TOKEN + "\r", TOKEN));
    EXPECT_FALSE(token_matches("", TOKEN));
    // An answer is a word, a blank and a detail, ended by a newline; without a detail the blank is
    // left out too.
    EXPECT_EQ(response_line(FILE_VERIFIED, HASH), "PC_FILE_VERIFIED " + HASH + "\n");
    EXPECT_EQ(response_line(REJECTED), "REQUEST_REJECTED\n");
}

TEST(WifiReceiver, RefusesAMalformedTokenBeforeTouchingTheDisk) {
    TempDir dir;
    try {
        // The upper-case token is the one argument that differs from the accepted call below.
        Receiver receiver(dir / "lib", dir / "stage", "site-a", std::string(64, 'A'), std::nullopt, {},
                          "127.0.0.1", 0);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "token must be 64 lowercase hexadecimal characters");
    }
    // No staging folder exists yet, which shows that the token is checked before any folder is
    // made.
    EXPECT_FALSE(fs::exists(dir / "stage"));
    Receiver receiver(dir / "lib", dir / "stage", "site-a", TOKEN, std::nullopt, {}, "127.0.0.1", 0);
    // Port 0 lets the system pick a free one. The real number is known before start(), so the
    // socket is already bound by the constructor.
    EXPECT_NE(receiver.port(), 0);
    receiver.start();
    receiver.close();
}

}  // namespace
}  // namespace merovane::e2::wifi
