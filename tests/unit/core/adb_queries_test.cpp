// The Darida queries against a scripted bridge: exact command texts and strict reading of device output.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "core/adb.h"
#include "core/recording_state.h"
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

std::string with_crlf(const std::string& lines) {
    std::string out;
    for (const char c : lines) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The answer of the one command that looks at a recording, section by section: a cut answer is never taken
// as said, a listing without its marker never as finished, and a metadata file holding marker lines cannot
// end its section early.
TEST(RecordingStateQuery, ReadsEachSectionByItsMarker) {
    const char* check =
        "端末の録画データを確認できません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください"
        "。";
    const char* read =
        "端末の録画データを読み込めません。録画の保存が終わってから、もう一度「端末を再確認」を押してください"
        "。";
    const std::string four = "rgb.mp4\nframes.jsonl\nimu.jsonl\nmetadata.json\n";
    const std::string listing = ":listing\n" + four;
    const std::string signature =
        "40|64769|1234|2026-09-10 18:58:32.079000000 +0000|2026-09-10 18:58:32.079000000 +0000";
    const std::string sized = ":complete\n10\n20\n30\n40\n" + signature + "\n:sized\n";
    const std::string meta =
        ":metadata\n{\"schema\": \"merovane.darida.raw.v1\",\n\"files\": [\"rgb.mp4\", \"frames.jsonl\", "
        "\"imu.jsonl\", \"metadata.json\"]}\n\n:end";
    const std::string hashes = H + "  " + REMOTE + "/rgb.mp4\n" + H + "  " + REMOTE + "/frames.jsonl\n" + H +
                               "  " + REMOTE + "/imu.jsonl\n" + H + "  " + REMOTE + "/metadata.json\n";
    struct Case {
        std::string label;
        std::string output;
        bool checksums;
        std::string failure;  // raised message, or ""
        bool complete;
        bool metadata;  // readable metadata
    } cases[] = {
        {"finished", listing + ":listed\n" + sized + meta, false, "", true, true},
        {"finished, CR LF", with_crlf(listing + ":listed\n" + sized + meta), false, "", true, true},
        {"extra file", ":listing\nthumbnail.jpg\n" + four + ":listed\n" + sized + meta, false, "", true,
         true},
        {"partial file", listing + "frames.jsonl.partial\n:listed\n" + sized + meta, false, "", false, true},
        {"failure file", listing + "failure.json\n:listed\n" + sized + meta, false, "", false, true},
        {"file missing", ":listing\nrgb.mp4\n:listed\n" + sized + meta, false, "", false, true},
        {"file tests failed", listing + ":listed\n" + meta, false, "", false, true},
        {"listing cut before its marker", listing + sized + meta, false, "", false, true},
        {"no folder", ":metadata\n\n:end", false, "", false, false},
        {"answer cut short", listing + ":listed\n" + sized + ":metadata\n{}", false, check, false, false},
        {"sizes without marker", listing + ":listed\n:complete\n10\n20\n30\n40\n" + meta, false, check, false,
         false},
        {"size not a number",
         listing + ":listed\n:complete\n10\nx\n30\n40\n" + signature + "\n:sized\n" + meta, false, check,
         false, false},
        {"empty file", listing + ":listed\n:complete\n10\n0\n30\n40\n" + signature + "\n:sized\n" + meta,
         false, read, false, false},
        {"signature missing", listing + ":listed\n:complete\n10\n20\n30\n40\n:sized\n" + meta, false, read,
         false, false},
        {"metadata not JSON", listing + ":listed\n" + sized + ":metadata\nnot json\n:end", false, "", true,
         false},
        {"metadata holding marker lines",
         listing + ":listed\n" + sized + ":metadata\n{\"schema\":\n:end\n\"merovane.darida.raw.v1\"}\n:end",
         false, "", true, false},
        {"hashed", hashes + ":hashed\n" + listing + ":listed\n" + sized + meta, true, "", true, true},
        {"hashes without marker", hashes + listing + ":listed\n" + sized + meta, true, check, false, false},
        {"a hash missing",
         hashes.substr(hashes.find('\n') + 1) + ":hashed\n" + listing + ":listed\n" + sized + meta, true,
         check, false, false},
    };
    for (const auto& c : cases) {
        RecordingState state;
        EXPECT_EQ(failure_of([&] { state = read_recording_state(REMOTE, c.output, c.checksums); }), c.failure)
            << c.label;
        if (!c.failure.empty()) continue;
        EXPECT_EQ(state.complete, c.complete) << c.label;
        EXPECT_EQ(state.metadata.has_value(), c.metadata) << c.label;
        EXPECT_EQ(state.sizes.size(), c.complete ? 4u : 0u) << c.label;
        if (c.complete) EXPECT_EQ(state.sizes.at("metadata.json"), 40) << c.label;
        EXPECT_EQ(state.metadata_signature, c.complete ? signature : "") << c.label;
        if (!c.metadata) {
            EXPECT_FALSE(state.metadata_error.empty()) << c.label;
            EXPECT_THROW(state.require_metadata(), ImportFailure) << c.label;
        }
        EXPECT_EQ(state.checksums.has_value(), c.checksums) << c.label;
    }
}

const std::string ROOT = "/sdcard/Android/data/io.merovane.darida/files/recordings";
const std::string BOUNDARY = "0123456789abcdef0123456789abcdef";

TEST(RecordingStateQuery, OneCommandLooksAtSeveralRecordingsAndNamesTheDevice) {
    std::string hash = "sha256sum", clauses, sizes;
    for (const char* file : {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"}) {
        const std::string p = std::string("\"$d/") + file + "\"";
        hash += " " + p;
        clauses += std::string(clauses.empty() ? "" : " && ") + "[ -f " + p + " ] && [ -s " + p +
                   " ] && [ ! -L " + p + " ]";
        sizes += " && stat -c %s " + p;
    }
    const std::string look =
        "if [ -d \"$d\" ] && [ ! -L \"$d\" ]; then echo :listing && ls -1 \"$d\" && echo :listed; fi; if " +
        clauses + "; then echo :complete" + sizes +
        " && stat -c '%s|%d|%i|%y|%z' \"$d/metadata.json\" && echo :sized; fi; echo :metadata; cat "
        "\"$d/metadata.json\"; echo; echo :end-" +
        BOUNDARY + "; }";
    const std::string start = "getprop ro.serialno; echo :serial; r=" + ROOT + "; s() { d=\"$r/$1\"; ";
    // After a copy the device hashes first: the completeness and metadata that follow were read after it.
    EXPECT_EQ(recordings_look_command(ROOT, {{"rec-20260910T185832.079Z", true}, {"rec-b", false}}, BOUNDARY),
              start + "if [ \"$2\" = h ]; then " + hash + " && echo :hashed; fi; " + look +
                  "; s rec-20260910T185832.079Z h; s rec-b");
    // A command that hashes nothing does not name the hashing tool.
    EXPECT_EQ(recordings_look_command(ROOT, {{"rec-a"}, {"rec-b"}}, BOUNDARY),
              start + look + "; s rec-a; s rec-b");
    EXPECT_EQ(recordings_look_command("/r o", {{"a b"}}, BOUNDARY).substr(0, 45),
              "getprop ro.serialno; echo :serial; r='/r o'; ");
    EXPECT_TRUE(recordings_look_command("/r", {{"a b"}}, BOUNDARY).ends_with("; s 'a b'"));
}

// The answer of a look at several recordings: the device's serial, then one answer per look, each closed by
// the command's boundary. Anything cut, missing or added makes the whole answer unreadable; a metadata file
// holding marker lines of its own cannot close its answer early.
TEST(RecordingStateQuery, ReadsEachLooksAnswerUpToTheBoundary) {
    const std::string close = ":end-" + BOUNDARY + "\n";
    const std::string meta =
        ":metadata\n{\"schema\": \"merovane.darida.raw.v1\", \"files\": [\"rgb.mp4\", "
        "\"frames.jsonl\", \"imu.jsonl\", \"metadata.json\"]}\n\n";
    const std::string finished =
        ":listing\nrgb.mp4\nframes.jsonl\nimu.jsonl\nmetadata.json\n:listed\n"
        ":complete\n1\n2\n3\n4\n4|1|2|t|t\n:sized\n" +
        meta;
    const std::string absent = ":metadata\n\n";
    const std::vector<RecordingLook> looks{{"rec-a"}, {"rec-b"}};
    struct Case {
        std::string label;
        std::string output;
        bool readable;
        std::string serial;
    } cases[] = {
        {"two answers", "G1\n:serial\n" + finished + close + absent + close, true, "G1"},
        {"no serial printed", ":serial\n" + finished + close + absent + close, true, ""},
        {"two serial lines", "a\nb\n:serial\n" + finished + close + absent + close, true, ""},
        {"no serial marker", finished + close + absent + close, false, ""},
        {"second answer cut", "G1\n:serial\n" + finished + close + absent, false, ""},
        {"one answer too many", "G1\n:serial\n" + finished + close + absent + close + absent + close, false,
         ""},
        {"another boundary", "G1\n:serial\n" + finished + ":end-x\n" + absent + ":end-x\n", false, ""},
        {"metadata holding the old marker",
         "G1\n:serial\n" + finished.substr(0, finished.size() - 1) + ":end\n:serial\n" + close + absent +
             close,
         true, "G1"},
    };
    for (const auto& c : cases) {
        RecordingLooks answer;
        const std::string failure =
            failure_of([&] { answer = read_recordings_look(ROOT, looks, BOUNDARY, c.output); });
        EXPECT_EQ(failure.empty(), c.readable) << c.label << ": " << failure;
        if (!c.readable) continue;
        EXPECT_EQ(answer.serial, c.serial) << c.label;
        ASSERT_EQ(answer.states.size(), 2u) << c.label;
        EXPECT_FALSE(answer.states[1].complete) << c.label;
        EXPECT_FALSE(answer.states[1].metadata) << c.label;
        if (c.label.starts_with("metadata holding")) {
            EXPECT_FALSE(answer.states[0].metadata) << c.label;  // not JSON any more, and not cut short
            continue;
        }
        EXPECT_TRUE(answer.states[0].complete) << c.label;
        EXPECT_EQ(answer.states[0].sizes.at("metadata.json"), 4) << c.label;
        EXPECT_EQ(answer.states[0].metadata_signature, "4|1|2|t|t") << c.label;
    }
    // Run on a device: one command, a fresh boundary each time.
    ScriptedBridge adb;
    adb.outputs = {"G1\n:serial\n" + absent};
    EXPECT_EQ(failure_of([&] { look_at_recordings(adb, ROOT, {{"rec-a"}}); }), DEVICE_DATA_CHECK_MESSAGE);
    ASSERT_EQ(adb.sent.size(), 1u);
    const std::string sent = adb.sent[0].at(1);
    const std::string drawn = sent.substr(sent.find(":end-") + 5, 32);
    adb.outputs = {"G1\n:serial\n" + absent + ":end-" + drawn};
    EXPECT_EQ(failure_of([&] { look_at_recordings(adb, ROOT, {{"rec-a"}}); }), DEVICE_DATA_CHECK_MESSAGE)
        << "the boundary of an earlier command closed an answer";
    EXPECT_NE(adb.sent[1].at(1), sent);
}

// Some adbd builds refuse a service request longer than 4 KiB: the work list's look is split into commands
// that stay under it for the longest root a device can have, and a unit-id write too long for one command
// goes through a pushed file instead.
TEST(RecordingStateQuery, CommandsFitTheSmallestServiceRequest) {
    const std::string root = "/sdcard/Android/data/io.merovane.darida.debug/files/recordings";
    const std::size_t limit = 4096 - std::string("shell,v2,TERM=xterm-256color,raw:").size();
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "rec-20260910T1%05d.079Z", i);
        names.push_back(name);
    }
    const auto batches = look_batches(root, names);
    std::vector<std::string> again;
    for (const auto& batch : batches) {
        EXPECT_LT(recordings_look_command(root, batch, BOUNDARY).size(), limit);
        for (const auto& look : batch) again.push_back(look.name);
    }
    EXPECT_EQ(again, names);
    EXPECT_GE(batches.front().size(), 50u);  // not one command per recording either
    EXPECT_LE(batches.size(), 10u);
    const std::string remote = root + "/rec-20260910T185832.079Z";
    EXPECT_LT(recordings_look_command(
                  root, {{"rec-20260910T185832.079Z", true}, {"rec-20260910T185933.079Z"}}, BOUNDARY)
                  .size(),
              limit);
    const WriteGuard guard{"SERIAL-0123456789", std::string(120, 's')};
    EXPECT_LT(metadata_replace_command(remote, guard).size(), limit);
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

TEST(DaridaQueries, WriteMetadataWritesAPartialFileThenRenamesItOverTheOriginalAndReadsItBack) {
    const Json metadata = Json::parse(
        R"({"schema": "merovane.darida.raw.v1", "title": "朝の'点検'", "files": ["rgb.mp4", "frames.jsonl",
            "imu.jsonl", "metadata.json"]})");
    const std::string bytes =
        "{\n  \"schema\": \"merovane.darida.raw.v1\",\n  \"title\": \"朝の'点検'\",\n  \"files\": [\n    "
        "\"rgb.mp4\",\n    \"frames.jsonl\",\n    \"imu.jsonl\",\n    \"metadata.json\"\n  ]\n}\n";
    const std::string remote = "/sdcard/rec 1";
    const std::string P = "'/sdcard/rec 1/metadata.json.merovane-partial'";
    const std::string T = "'/sdcard/rec 1/metadata.json'";
    const std::string rename = "test -s " + P + " && mv " + P + " " + T +
                               " && echo renamed && echo :metadata && cat " + T + " && echo && echo :end";
    const WriteGuard guard{"G 1", "40|1|2|t t|t t"};
    const std::string tests =
        "[ \"$(getprop ro.serialno)\" = 'G 1' ] && { [ \"$(stat -c '%s|%d|%i|%y|%z' -- " + T +
        ")\" = '40|1|2|t t|t t' ] || { echo changed; exit 0; }; }";
    // The text travels quoted in the command, its own quotes too; nothing is written unless both guards hold.
    const std::string quoted = shell_quote(bytes);
    EXPECT_NE(quoted.find("'\"'\"'"), std::string::npos);
    const std::string write =
        tests + " && rm -f -- " + P + " && printf %s " + quoted + " > " + P + " && " + rename;
    EXPECT_EQ(metadata_write_command(remote, bytes, guard), write);
    EXPECT_EQ(metadata_replace_command(remote, guard), tests + " && " + rename);
    EXPECT_EQ(metadata_replace_command(remote, {}), rename);
    struct Case {
        std::string rename_output;  // what the device prints for the rename and the read-back
        std::string expected;       // failure message, or "" for success
        bool read_back;             // the file read back is there
    } cases[] = {
        {"renamed\r\n:metadata\r\n" + with_crlf(bytes) + "\r\n:end\r\n", "", true},
        // The rename's marker without the read-back: what the device holds now is not known.
        {"renamed\n", "", false},
        {"renamed\n:metadata\n" + bytes, "", false},  // cut short
        // A shell that loses exit statuses (adbd without shell_v2): a failed rename or guard prints no
        // marker.
        {"", COMMUNICATION_MESSAGE, false},
        {"mv: can't rename: Read-only file system", COMMUNICATION_MESSAGE, false},
        // metadata.json is no longer the file that was read: nothing written, and the message says why.
        {"changed", INFO_CHANGED_MESSAGE, false},
    };
    for (const auto& c : cases) {
        ScriptedBridge adb;
        adb.outputs = {c.rename_output};
        std::optional<Json> back;
        EXPECT_EQ(failure_of([&] { back = adb.write_metadata(remote, metadata, guard); }), c.expected)
            << c.rename_output;
        EXPECT_EQ(back.has_value(), c.read_back) << c.rename_output;
        if (back) EXPECT_TRUE(json_text::equal(*back, metadata));
        EXPECT_EQ(adb.sent, (std::vector<std::vector<std::string>>{{"shell", write}}));
    }
    // Metadata too long for one command is pushed once the guards hold, then renamed under the same guards.
    Json large = metadata;
    large["note"] = std::string(4000, 'x');
    const std::vector<std::string> ask_guards{"shell", tests + " && echo unchanged"};
    ScriptedBridge adb;
    adb.outputs = {"unchanged", "", "renamed"};
    EXPECT_EQ(failure_of([&] { adb.write_metadata(remote, large, guard); }), "");
    ASSERT_EQ(adb.sent.size(), 3u);
    EXPECT_EQ(adb.sent[0], ask_guards);
    ASSERT_EQ(adb.sent[1].size(), 3u);
    EXPECT_EQ(adb.sent[1][0], "push");
    EXPECT_EQ(adb.sent[1][2], remote + "/metadata.json.merovane-partial");
    EXPECT_EQ(adb.pushed, std::vector<std::string>{json_text::pretty(large, true)});
    EXPECT_FALSE(std::filesystem::exists(adb.sent[1][1]));  // the PC's temporary file is gone
    EXPECT_EQ(adb.sent[2], (std::vector<std::string>{"shell", tests + " && " + rename}));
    // A push tests nothing itself: glasses that are not the session's device, or a metadata.json changed
    // since it was read, get nothing pushed into their folder.
    const std::pair<std::string, std::string> refused[] = {
        {"changed", INFO_CHANGED_MESSAGE},
        {"",
         COMMUNICATION_MESSAGE},  // another device: the serial test failed on a shell that lost its status
        {"unchanged\nchanged", COMMUNICATION_MESSAGE},
    };
    for (const auto& [answer, expected] : refused) {
        ScriptedBridge guarded;
        guarded.outputs = {answer, "", "renamed"};
        EXPECT_EQ(failure_of([&] { guarded.write_metadata(remote, large, guard); }), expected) << answer;
        EXPECT_EQ(guarded.sent, std::vector<std::vector<std::string>>{ask_guards}) << answer;
        EXPECT_TRUE(guarded.pushed.empty()) << answer;
    }
    ScriptedBridge failing_push;  // the push itself fails: no rename, no temporary file left
    EXPECT_EQ(failure_of([&] { failing_push.write_metadata(remote, large); }), COMMUNICATION_MESSAGE);
    ASSERT_EQ(failing_push.sent.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(failing_push.sent[0][1]));
}

}  // namespace
}  // namespace merovane
