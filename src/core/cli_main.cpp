// Option parsing and the console side of the command-line importer.
#include <cstdio>
#include <iostream>
#include <map>

#include "core/cli_import.h"
#include "core/recording.h"
#include "platform/interrupt.h"
#include "platform/unicode.h"

namespace merovane {

namespace {

constexpr const char* PROGRAM = "merovane-import --cli";
constexpr const char* USAGE =
    "usage: merovane-import --cli [-h] [--output OUTPUT] [--adb ADB] [--package "
    "{io.merovane.darida.debug,io.merovane.darida}]\n"
    "                             [--clip CLIP] [--site-id SITE_ID] [--open]\n";
constexpr const char* HELP =
    "\n端末の録画をUSBでPCに取り込みます。\n\n"
    "options:\n"
    "  -h, --help            このヘルプを表示して終了します\n"
    "  --output OUTPUT       保存先フォルダ\n"
    "  --adb ADB             ADB の実行ファイル\n"
    "  --package {io.merovane.darida.debug,io.merovane.darida}\n"
    "                        撮影アプリのパッケージ\n"
    "  --clip CLIP           取り込むクリップ名を1つに限定（例: rec-20260910T185832.079Z）\n"
    "  --site-id SITE_ID     匿名の事業所ID\n"
    "  --open                完了後に保存先を開く\n";

// Once exit_status is set, options and open may be only partly filled, so cli_main returns before
// reading either.
struct ParseOutcome {
    std::optional<int> exit_status;  // set when parsing ended the program (help, or an error)
    ImportOptions options;
    bool open = false;
};

// Returns the status instead of exiting, so parse can print the problem and store 2 in exit_status
// in one statement.
int usage_error(const std::string& problem) {
    std::fputs(USAGE, stderr);
    std::fprintf(stderr, "%s: エラー: %s\n", PROGRAM, problem.c_str());
    return 2;
}

// Long options may be abbreviated to any unambiguous prefix and given as "--name value" or "--name=value".
ParseOutcome parse(const std::vector<std::string>& args) {
    static const std::vector<std::string> NAMES = {"--output",  "--adb",  "--package", "--clip",
                                                   "--site-id", "--open", "--help"};
    ParseOutcome outcome;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A copy, because the alias and the "=" split rewrite it while error messages still quote
        // args[i] as typed.
        std::string word = args[i];
        std::optional<std::string> inline_value;
        if (word == "-h") word = "--help";
        if (!word.starts_with("--")) {
            outcome.exit_status = usage_error("認識できない引数があります: " + args[i]);
            return outcome;
        }
        // Splits at the first "=" only: "--clip=a=b" gives the value "a=b", and "--clip=" gives an
        // empty value that still counts as given.
        if (auto equals = word.find('='); equals != std::string::npos) {
            inline_value = word.substr(equals + 1);
            word = word.substr(0, equals);
        }
        std::vector<std::string> matches;
        for (const auto& name : NAMES) {
            if (name == word) {
                matches = {name};
                break;
            }
            // The length test keeps a bare "--" from being a prefix of every name; it matches none
            // and is reported as unrecognised.
            if (name.starts_with(word) && word.size() > 2) matches.push_back(name);
        }
        // "--o" fits both --output and --open and is refused as ambiguous, while "--ou" leaves one
        // match. A new name in NAMES can make an abbreviation that worked before ambiguous.
        if (matches.size() != 1) {
            outcome.exit_status = usage_error(
                (matches.empty() ? "認識できない引数があります: " : "あいまいなオプションです: ") + args[i]);
            return outcome;
        }
        const std::string name = matches.front();
        // Words are handled left to right, so "--help --bogus" prints the help with status 0, but
        // "--bogus --help" stops at the error with 2.
        if (name == "--help") {
            std::fputs(USAGE, stdout);
            std::fputs(HELP, stdout);
            outcome.exit_status = 0;
            return outcome;
        }
        if (name == "--open") {
            if (inline_value) {
                outcome.exit_status = usage_error("--open に値は指定できません");
                return outcome;
            }
            outcome.open = true;
            continue;
        }
        std::string value;
        // A following word that starts with "-" counts as a missing value unless it is "-" alone;
        // a value such as "-x" has to be written "--clip=-x".
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size() && !(args[i + 1].starts_with("-") && args[i + 1].size() > 1)) {
            value = args[++i];
        } else {
            outcome.exit_status = usage_error(name + " には値が必要です");
            return outcome;
        }
        // u8path reads the bytes as UTF-8; on Windows a path built from the plain string would use
        // the system code page and garble Japanese folder names. A repeated option overwrites the
        // earlier value.
        if (name == "--output") outcome.options.output = std::filesystem::u8path(value);
        if (name == "--adb") outcome.options.adb_path = std::filesystem::u8path(value);
        if (name == "--clip") outcome.options.clip = value;
        if (name == "--site-id") outcome.options.site_id = value;
        if (name == "--package") {
            if (std::find(PACKAGES.begin(), PACKAGES.end(), value) == PACKAGES.end()) {
                outcome.exit_status = usage_error("--package の値が選択肢にありません: " + value);
                return outcome;
            }
            outcome.options.package = value;
        }
    }
    return outcome;
}

// Also the import's log sink. Flushing each line shows progress at once even when stdout is a
// pipe, and keeps it ahead of a later message on stderr.
void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int cli_main(const std::vector<std::string>& args) {
    ParseOutcome parsed = parse(args);
    // Tests whether a status is present, not its value: help stores 0 and must still end here.
    if (parsed.exit_status) return *parsed.exit_status;

    // Static so that the captureless handler can name it and it outlives this call.
    static CancelEvent interrupted;
    platform::on_interrupt([] { interrupted.set(); });
    try {
        ImportSummary summary = import_recordings(parsed.options, print_line, &interrupted);
        print_line("");
        print_line("新規 " + std::to_string(summary.imported) + "件 / 取り込み済み " +
                   std::to_string(summary.existing) + "件 / 未確定 " + std::to_string(summary.incomplete) +
                   "件 / エラー " + std::to_string(summary.failed) + "件");
        print_line("保存先: " + platform::path_to_utf8(summary.output));
        print_line("端末の録画は保持しています。");
        print_line("録画フォルダを Google Drive のアップロード先へドラッグ＆ドロップしてください。");
        if (parsed.open) open_folder(summary.output);
        // Unfinished recordings alone leave the status at 0; one failed recording makes it 1 even
        // when others were imported.
        return summary.failed > 0 ? 1 : 0;
    } catch (const ImportCancelled&) {
        // This handler has to come before the ImportFailure one: ImportCancelled derives from it,
        // and a cancelled run would otherwise end with 1 instead of 130.
        std::fputs("\n処理を中止しました。\n", stderr);
        std::fflush(stderr);
        return 130;
    } catch (const ImportFailure& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    } catch (const std::exception&) {  // operating-system errors of the run as a whole
        // The system's text is English and names internal paths; the user gets one Japanese sentence.
        std::fputs("PCでの処理中にエラーが発生しました。管理者に確認してください。\n", stderr);
        return 1;
    }
}

}  // namespace merovane
