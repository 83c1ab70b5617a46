// The command line of the field debugger: options, the order of the work, what goes to standard output (the
// report, or the path of the report file, or the message of a failure that stopped the run) and to standard
// error (usage errors and one progress line as each check starts and ends).
#include <algorithm>
#include <cstdio>
#include <limits>

#include "diagnostics/e2_debugger.h"
#include "diagnostics/e2_debugger_messages.h"
#include "platform/unicode.h"

namespace merovane::diagnostics {

namespace {

constexpr const char* PROGRAM = "merovane-import --e2-debug";
constexpr const char* USAGE =
    "usage: merovane-import --e2-debug [-h] [--adb ADB] [--wait WAIT] [--output OUTPUT] [--exercise]\n";
constexpr const char* HELP =
    "\nTobi E2の実機状態を診断します。\n\n"
    "options:\n"
    "  -h, --help       このヘルプを表示して終了します\n"
    "  --adb ADB        ADB の実行ファイル\n"
    "  --wait WAIT      接続できるまで待つ秒数（既定 0）\n"
    "  --output OUTPUT  診断結果を保存するファイル\n"
    "  --exercise       SDが正常な場合だけ、試験専用データで中断・欠損・削除再開を検証します。\n";

struct Options {
    std::optional<std::filesystem::path> adb;
    int wait = 0;
    std::optional<std::filesystem::path> output;
    bool exercise = false;
};

struct Parsed {
    std::optional<int> exit_status;  // set when parsing ended the program (help, or an error)
    Options options;
};

// Status 2 is shared with failures that stop the run; status 1 is kept for a finished run whose
// report did not pass.
Parsed usage_error(const std::string& problem) {
    std::fputs(USAGE, stderr);
    std::fprintf(stderr, "%s: エラー: %s\n", PROGRAM, problem.c_str());
    return Parsed{2, {}};
}

// A decimal integer, clamped to the range of int; nothing for anything else.
std::optional<int> read_seconds(const std::string& text) {
    std::size_t i = (text.starts_with("-") || text.starts_with("+")) ? 1 : 0;
    // Refuses an empty text and a sign without digits.
    if (i == text.size()) return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Clamping at every digit keeps the next multiplication far inside long long, however many
        // digits follow. "99999999999" gives 2147483647, and with a minus sign -2147483647.
        value = std::min<long long>(value * 10 + (text[i] - '0'), std::numeric_limits<int>::max());
    }
    return static_cast<int>(text.starts_with("-") ? -value : value);
}

// Long options may be abbreviated to any unambiguous prefix and given as "--name value" or "--name=value".
Parsed parse(const std::vector<std::string>& args) {
    static const std::vector<std::string> NAMES = {"--adb", "--wait", "--output", "--exercise", "--help"};
    Parsed parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string word = args[i] == "-h" ? "--help" : args[i];
        // Bare words and single-dash words other than -h are refused; there are no positional
        // arguments.
        if (!word.starts_with("--")) return usage_error("認識できない引数があります: " + args[i]);
        std::optional<std::string> inline_value;
        // Splits at the first equals sign, so "--output=a=b" keeps the value "a=b".
        if (const auto equals = word.find('='); equals != std::string::npos) {
            inline_value = word.substr(equals + 1);
            word.resize(equals);
        }
        std::vector<std::string> matches;
        for (const auto& name : NAMES) {
            // A full name wins at once over longer names that begin with it, which matters if such
            // a pair is ever added.
            if (name == word) {
                matches = {name};
                break;
            }
            // The length test stops a bare "--" from matching every name. The five names differ in
            // their first letter, so "--w" is enough for "--wait"; a new option sharing a letter
            // makes that abbreviation ambiguous.
            if (word.size() > 2 && name.starts_with(word)) matches.push_back(name);
        }
        if (matches.size() != 1) {
            return usage_error(
                (matches.empty() ? "認識できない引数があります: " : "あいまいなオプションです: ") + args[i]);
        }
        const std::string& name = matches.front();
        if (name == "--help" || name == "--exercise") {
            if (inline_value) return usage_error(name + " に値は指定できません");
            if (name == "--help") {
                std::fputs(USAGE, stdout);
                std::fputs(HELP, stdout);
                // Ends the parsing at once, so later arguments are not checked, while an error
                // before the help option is still reported.
                return Parsed{0, {}};
            }
            parsed.options.exercise = true;
            continue;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size() &&
                   !(args[i + 1].starts_with("-") && args[i + 1].size() > 1 && !read_seconds(args[i + 1]))) {
            // The next word is taken unless it looks like an option. "--wait -5" takes -5 because
            // it reads as a number and "--output -" takes the lone dash, but "--adb --wait" is an
            // error.
            value = args[++i];
        } else {
            return usage_error(name + " には値が必要です");
        }
        // A repeated option overwrites the earlier value, so the last one counts.
        if (name == "--adb") parsed.options.adb = std::filesystem::u8path(value);
        if (name == "--output") parsed.options.output = std::filesystem::u8path(value);
        if (name == "--wait") {
            const auto seconds = read_seconds(value);
            if (!seconds) return usage_error("--wait には整数を指定してください: " + value);
            parsed.options.wait = *seconds;
        }
    }
    return parsed;
}

void to_stderr(const std::string& line) {
    // Flushed line by line, so progress is visible while a check is still running, also when the
    // stream is a pipe.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void to_stdout(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

// Gives 0 for a passed report, 1 for one that did not pass, and 2 when the arguments are wrong or
// a failure stops the run.
int e2_debug_main(const std::vector<std::string>& args) {
    const Parsed parsed = parse(args);
    if (parsed.exit_status) return *parsed.exit_status;
    const Options& options = parsed.options;
    try {
        Connection connection = connect(options.adb, options.wait);
        Report report = inspect_device(*connection.adb, connection.serial, to_stderr);
        // The read-only transfer comes before the exercises that write to the card, and both work
        // on the report that inspect_device began.
        if (options.exercise) {
            exercise_read_only_transfer(*connection.adb, report, to_stderr);
            exercise_faults(*connection.adb, report, to_stderr);
        }
        // Reached only when no failure escaped above; otherwise standard output gets the failure
        // message and no report is written.
        if (const auto path = write_report(report, options.output)) to_stdout(platform::path_to_utf8(*path));
        return report.passed() ? 0 : 1;
    } catch (const ImportFailure& failure) {
        to_stdout(failure.message());
        return 2;
    } catch (const std::system_error&) {
        // Local file errors land here, since filesystem_error is a system_error; they are reported
        // with one general message and not the system's own text.
        to_stdout(PC_ERROR_MESSAGE);
        return 2;
    }
}

}  // namespace merovane::diagnostics
