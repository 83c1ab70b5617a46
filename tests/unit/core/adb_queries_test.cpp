// The Darida queries against a scripted bridge: exact command texts and strict reading of device output.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "core/adb.h"
#include "core/shell_quote.h"
#include "core/text.h"
#include "support/failure.h"
#include "support/temp_dir.h"

namespace merovane {
namespace {

// Answers each command with the next scripted output (or failure) and records what was sent.
class ScriptedBridge : public AdbBridge {
  public:
    std::deque<std::string> outputs;
    std::vector<std::vector<std::string>> sent;

    std::vector<std::string> pushed;  // the bytes of each pushed file, read while the push runs

    std::string run(const std::vector<std::string>& arguments, std::chrono::seconds) override {
        sent.push_back(arguments);
        if (arguments.at(0) == "push") pushed.push_back(testing::read_file(arguments.at(1)));
        if (outputs.empty()) throw ImportFailure(COMMUNICATION_MESSAGE);
        std::string next = outputs.front();
        outputs.pop_front();
        return std::string(text::trim(next));
    }
    const CancelEvent* cancel_event() const override { return nullptr; }
    void set_cancel_event(const CancelEvent*) override {}
    std::string last_shell() const { return sent.back().at(1); }
};

const std::string REMOTE =
    "/sdcard/Android/data/io.merovane.darida/files/recordings/rec-20260910T185832.079Z";
const std::string H(64, 'a');

using testing::failure_of;

TEST(ShellQuote, QuotesEverythingOutsideTheSafeSet) {
    const std::pair<std::string, std::string> cases[] = {
        {"/sdcard/a-b_c.d@e%f+g=h:i,j", "/sdcard/a-b_c.d@e%f+g=h:i,j"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\"'\"'s'"},
        {"$(reboot)", "'$(reboot)'"},
        {"録画", "'録画'"},
        {"a;rm -rf /", "'a;rm -rf /'"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(shell_quote(value), expected) << value;
}

TEST(Text, StrictUtf8) {
    EXPECT_TRUE(text::is_valid_utf8("abc 日本 😀"));
    for (std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe6\x97", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(text::is_valid_utf8(bad));
    }
    EXPECT_EQ(text::split_lines("a\r\nb\rc\nd\n"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(DaridaQueries, PackageNeedsExactlyOneAvailableApp) {
    const char* message = "端末の撮影アプリを確認できません。管理者に端末の設定を確認してもらってください。";
    struct Case {
        std::string output;
        std::optional<std::string> requested;
        std::string expected;  // package, or the failure message
    } cases[] = {
        {"package:io.merovane.darida", std::nullopt, "io.merovane.darida"},
        {"package:io.merovane.darida.debug", std::nullopt, "io.merovane.darida.debug"},
        {"package:io.merovane.darida\npackage:io.merovane.darida.debug", std::nullopt, message},
        {"package:io.merovane.darida\npackage:io.merovane.darida.debug", "io.merovane.darida",
         "io.merovane.darida"},
        {"", std::nullopt, message},
        {"package:io.merovane.darida.debugger", std::nullopt, message},
        {"package:io.merovane.darida", "io.merovane.darida.debug", message},
    };
    for (const auto& c : cases) {
        ScriptedBridge adb;
        adb.outputs = {c.output};
        std::string got;
        try {
            got = adb.package(c.requested);
        } catch (const ImportFailure& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << c.output;
        EXPECT_EQ(adb.last_shell(), "pm list packages io.merovane.darida");
    }
}

TEST(DaridaQueries, ClipNamesKeepsWholeNamesSorted) {
    ScriptedBridge adb;
    adb.outputs = {
        "rec-20260910T185832.079Z\nrec-20250101T000000.000Z\nrec-1\n.merovane-cleanup-x\nrec-20260910T185832."
        "079Z.bak"};
    EXPECT_EQ(adb.clip_names("/r o"),
              (std::vector<std::string>{"rec-20250101T000000.000Z", "rec-20260910T185832.079Z"}));
    EXPECT_EQ(adb.last_shell(), "if [ -d '/r o' ]; then ls -1 '/r o'; else echo MEROVANE_NO_RECORDINGS; fi");
    adb.outputs = {"MEROVANE_NO_RECORDINGS"};
    EXPECT_TRUE(adb.clip_names("/r").empty());
}

TEST(DaridaQueries, CompleteNeedsFourFilesNoMarkersAndNonEmptyRegularFiles) {
    const std::string four = "rgb.mp4\nframes.jsonl\nimu.jsonl\nmetadata.json";
    struct Case {
        std::deque<std::string> outputs;
        bool expected;
    } cases[] = {
        {{four + "\nthumbnail.jpg\nlisted", "complete"}, true},
        {{four + "\nframes.jsonl.partial\nlisted"}, false},
        {{four + "\nfailure.json\nlisted"}, false},
        {{"rgb.mp4\nframes.jsonl\nimu.jsonl\nlisted"}, false},
        {{four + "\nlisted", ""}, false},  // a payload file empty or a link
        // Cut short before its marker (and before a "rgb.mp4.partial" line it may have had).
        {{four, "complete"}, false},
        {{"", "complete"}, false},
    };
    for (const auto& c : cases) {
        ScriptedBridge adb;
        adb.outputs = c.outputs;
        EXPECT_EQ(adb.complete(REMOTE), c.expected) << c.outputs.front();
    }
    ScriptedBridge adb;
    adb.outputs = {four + "\nlisted", "complete"};
    EXPECT_TRUE(adb.complete(REMOTE));
    EXPECT_EQ(adb.sent[0][1], "if [ -d " + REMOTE + " ] && [ ! -L " + REMOTE + " ]; then ls -1 " + REMOTE +
                                  " && echo listed; fi");
    std::string clauses;
    for (const char* file : {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"}) {
        const std::string p = REMOTE + "/" + file;
        clauses += std::string(clauses.empty() ? "" : " && ") + "[ -f " + p + " ] && [ -s " + p +
                   " ] && [ ! -L " + p + " ]";
    }
    EXPECT_EQ(adb.sent[1][1], "if " + clauses + "; then echo complete; fi");
}

TEST(DaridaQueries, SizesAreFourPositiveDecimals) {
    const char* check =
        "端末の録画データを確認できません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください"
        "。";
    const char* read =
        "端末の録画データを読み込めません。録画の保存が終わってから、もう一度「端末を再確認」を押してください"
        "。";
    const std::pair<std::string, std::string> cases[] = {
        {"10\n20\n30\n40", ""},  {"10\n20\nx\n40", check},     {"10\n20\n30", read},
        {"10\n20\n0\n40", read}, {"10\n20\n30\n40\n50", read}, {"10\n-2\n30\n40", check},
    };
    for (const auto& [output, expected] : cases) {
        ScriptedBridge adb;
        adb.outputs = {output};
        std::map<std::string, std::int64_t> sizes;
        EXPECT_EQ(failure_of([&] { sizes = adb.sizes(REMOTE); }), expected) << output;
        if (expected.empty()) {
            EXPECT_EQ(sizes["rgb.mp4"], 10);
            EXPECT_EQ(sizes["metadata.json"], 40);
            EXPECT_EQ(adb.last_shell(), "stat -c %s " + REMOTE + "/rgb.mp4 && stat -c %s " + REMOTE +
                                            "/frames.jsonl && stat -c %s " + REMOTE +
                                            "/imu.jsonl && stat -c %s " + REMOTE + "/metadata.json");
        }
    }
}

TEST(DaridaQueries, ChecksumsReadStrictly) {
    const char* check =
        "端末の録画データを確認できません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください"
        "。";
    const std::string a = H + "  " + REMOTE + "/rgb.mp4";
    const std::string b = std::string(64, 'b') + "  " + REMOTE + "/imu.jsonl";
    const std::pair<std::string, std::string> cases[] = {
        {a + "\n" + b, ""},
        {a + "\n" + a, check},                                               // listed twice
        {a, check},                                                          // one missing
        {a + "\n" + b + "\n" + H + "  " + REMOTE + "/frames.jsonl", check},  // not requested
        {std::string(64, 'A') + "  " + REMOTE + "/rgb.mp4\n" + b, check},    // upper case
        {H + "\n" + b, check},                                               // no name
    };
    for (const auto& [output, expected] : cases) {
        ScriptedBridge adb;
        adb.outputs = {output};
        std::map<std::string, std::string> values;
        EXPECT_EQ(failure_of([&] {
                      values = adb.checksums(REMOTE, {"rgb.mp4", "imu.jsonl"});
                  }),
                  expected)
            << output;
        EXPECT_EQ(adb.last_shell(), "sha256sum " + REMOTE + "/rgb.mp4 " + REMOTE + "/imu.jsonl");
        if (expected.empty()) {
            EXPECT_EQ(values.at("imu.jsonl"), std::string(64, 'b'));
        }
    }
    ScriptedBridge adb;
    EXPECT_THROW(adb.checksums(REMOTE, {"rgb.mp4", "rgb.mp4"}), std::invalid_argument);
    EXPECT_THROW(adb.checksums(REMOTE, {"other.bin"}), std::invalid_argument);
}

TEST(DaridaQueries, MetadataMustBeJsonAndValid) {
    ScriptedBridge adb;
    adb.outputs = {"not json"};
    EXPECT_EQ(failure_of([&] { adb.metadata(REMOTE); }),
              "端末の録画情報を読み込めません。録画の保存が終わってから、もう一度「端末を再確認」を押してくだ"
              "さい。");
    EXPECT_EQ(adb.last_shell(), "cat " + REMOTE + "/metadata.json");
    adb.outputs = {R"({"schema": "other"})"};
    EXPECT_EQ(failure_of([&] { adb.metadata(REMOTE); }),
              "この録画には対応していません。管理者にアプリのバージョンを確認してもらってください。");
}

TEST(DaridaQueries, WriteMetadataPushesAPartialFileThenRenamesItOverTheOriginal) {
    const Json metadata =
        Json::parse(R"({"schema": "merovane.darida.raw.v1", "title": "朝の点検", "n": [1]})");
    const std::string bytes =
        "{\n  \"schema\": \"merovane.darida.raw.v1\",\n  \"title\": \"朝の点検\",\n  \"n\": [\n    1\n  "
        "]\n}\n";
    const std::string remote = "/sdcard/rec 1";
    const std::string rename =
        "test -s '/sdcard/rec 1/metadata.json.merovane-partial' && mv '/sdcard/rec "
        "1/metadata.json.merovane-partial' "
        "'/sdcard/rec 1/metadata.json' && echo renamed";
    EXPECT_EQ(metadata_rename_command(remote + "/metadata.json.merovane-partial", remote + "/metadata.json"),
              rename);
    struct Case {
        std::string rename_output;  // what the device prints for the rename
        std::string expected;       // failure message, or "" for success
    } cases[] = {
        {"renamed\r\n", ""},
        // A shell that loses exit statuses (adbd without shell_v2): a failed rename prints no marker.
        {"", COMMUNICATION_MESSAGE},
        {"mv: can't rename: Read-only file system", COMMUNICATION_MESSAGE},
    };
    for (const auto& c : cases) {
        ScriptedBridge adb;
        adb.outputs = {"", c.rename_output};
        EXPECT_EQ(failure_of([&] { adb.write_metadata(remote, metadata); }), c.expected) << c.rename_output;
        ASSERT_EQ(adb.sent.size(), 2u);
        ASSERT_EQ(adb.sent[0].size(), 3u);
        EXPECT_EQ(adb.sent[0][0], "push");
        EXPECT_EQ(adb.sent[0][2], remote + "/metadata.json.merovane-partial");
        EXPECT_EQ(adb.pushed, std::vector<std::string>{bytes});
        EXPECT_FALSE(std::filesystem::exists(adb.sent[0][1]));  // the PC's temporary file is gone
        EXPECT_EQ(adb.sent[1], (std::vector<std::string>{"shell", rename}));
    }
    ScriptedBridge failing_push;  // the push itself fails: no rename, no temporary file left
    EXPECT_EQ(failure_of([&] { failing_push.write_metadata(remote, metadata); }), COMMUNICATION_MESSAGE);
    ASSERT_EQ(failing_push.sent.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(failing_push.sent[0][1]));
}

}  // namespace
}  // namespace merovane
