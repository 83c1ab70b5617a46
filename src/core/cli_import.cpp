/*
 * Imports the recordings of one connected device into a PC folder and counts the outcomes. The
 * device is pinned and its package found first, then the output and the staging folder are
 * prepared, the lock is taken, and leftovers in staging are dealt with before any clip is copied.
 * A failure in those steps ends the run with an exception, while an import failure of a single
 * clip is counted and the loop goes on. Separately, open_folder starts the desktop's own opener
 * for a folder.
 */
#include "core/cli_import.h"

#include <cstdio>
#include <iostream>

#include "core/import_lock.h"
#include "core/recording.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/os.h"
#include "platform/unicode.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

constexpr const char* CLIP_NAME_MESSAGE = "録画フォルダの名前を確認できません。管理者に確認してください。";
constexpr const char* OUTPUT_MESSAGE =
    "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。";
constexpr const char* OPEN_FOLDER_MESSAGE = "フォルダを開けませんでした。";
// Publishing is one rename from the staging folder beside the output; across file systems (an output at the
// root of a USB disk) that rename cannot succeed, so the run is refused before anything is copied.
constexpr const char* CROSS_DEVICE_MESSAGE =
    "保存先と同じドライブに作業用フォルダを作れません。保存先にはドライブの直下ではなく、その中のフォルダを指"
    "定し"
    "てください。";

// Runs a preparation step of the PC side; the system's English error texts never reach the user.
template <typename Step>
auto prepared(Step step) -> decltype(step()) {
    // std::filesystem::filesystem_error derives from std::system_error, so errors of the standard
    // file functions are replaced here too.
    try {
        return step();
    } catch (const std::system_error&) {
        throw ImportFailure(OUTPUT_MESSAGE);
    }
}

fs::path prepare_output(const fs::path& requested) {
    fs::path path = requested;
    const std::string text = platform::path_to_utf8(requested);
    // Only the caller's own home is expanded: "~/Videos" becomes "Videos" under it and "~" the
    // home folder itself, while "~name" stays an ordinary relative name.
    if (text == "~" || text.starts_with("~/")) {
        path = platform::home_directory() /
               platform::utf8_to_path(text.size() > 2 ? text.substr(2) : std::string());
    }
    path = fs::absolute(path).lexically_normal();
    // This test has to come before weakly_canonical, which resolves links and would leave none to
    // find.
    if (platform::has_link_in_path(path)) throw ImportFailure(OUTPUT_MESSAGE);
    path = fs::weakly_canonical(path);
    // A trailing separator leaves an empty file name. "/data/out/" is cut to "/data/out", because
    // the staging name and its place are derived from the last component and its parent.
    if (path.has_filename() == false) path = path.parent_path();
    fs::create_directories(path);
    return path;
}

fs::path prepare_staging_root(const fs::path& output) {
    // An output of "/data/out" gives "/data/.out-importing", so each output folder name has its
    // own staging folder next to it.
    const fs::path root =
        output.parent_path() /
        platform::utf8_to_path("." + platform::path_to_utf8(output.filename()) + "-importing");
    fs::create_directories(root.parent_path());
    platform::create_directory(root, 0700);
    return root;
}

void report_error(const ClipSink& on_clip, const std::string& name, const std::string& message) {
    if (!on_clip) return;
    ClipProgress progress;
    progress.name = name;
    progress.state = ClipState::error;
    progress.error = message;
    on_clip(progress);
}

}  // namespace

ImportSummary import_recordings(const ImportOptions& options, const LogSink& log,
                                const CancelEvent* cancel_event, const ClipSink& on_clip) {
    check_cancelled(cancel_event);
    Adb adb(find_adb(options.adb_path), cancel_event);
    // Must precede the device queries below: until then the bridge selects by "-d" instead of a
    // transport id.
    adb.connect();
    const std::string package = adb.package(options.package);
    const std::string root = "/sdcard/Android/data/" + package + "/files/recordings";
    // A malformed name is refused before any folder is made on the PC, and is not repeated in the
    // message, unlike a well-formed name that the device lacks.
    if (options.clip && !is_clip_name(*options.clip)) throw ImportFailure(CLIP_NAME_MESSAGE);

    // On a normal return each name has added one to exactly one counter: 5 names may end as 3
    // imported, 1 existing and 1 failed.
    ImportSummary summary;
    summary.output = prepared([&] { return prepare_output(options.output.value_or(default_output())); });
    // The staging root is made beside the output, in the output's parent folder.
    if (!prepared([&] { return platform::same_file_system(summary.output, summary.output.parent_path()); })) {
        throw ImportFailure(CROSS_DEVICE_MESSAGE);
    }
    const fs::path staging_root = prepared([&] { return prepare_staging_root(summary.output); });
    // Held in a local until the function returns, so it spans both the recovery of staging and all
    // the imports. Recovery must not start before it is taken.
    auto lock = import_lock(staging_root);
    recover_staging(staging_root);
    std::vector<std::string> names = adb.clip_names(root);
    if (options.clip) {
        if (std::find(names.begin(), names.end(), *options.clip) == names.end()) {
            throw ImportFailure("指定した録画が端末に見つかりません（" + *options.clip +
                                "）。端末を確認してください。");
        }
        // The list shrinks to the one requested clip, so the announcements and the loop below need
        // no separate case.
        names = {*options.clip};
    }
    // Announces all the clips before the first import, so the receiver knows the full set while
    // the early ones are still being copied.
    if (on_clip) {
        for (const auto& name : names) {
            ClipProgress progress;
            progress.name = name;
            on_clip(progress);
        }
    }
    for (const auto& name : names) {
        check_cancelled(cancel_event);
        try {
            switch (
                import_clip(adb, root, name, summary.output, staging_root, options.site_id, log, on_clip)) {
                case ImportResult::imported:
                    ++summary.imported;
                    break;
                case ImportResult::existing:
                    ++summary.existing;
                    break;
                case ImportResult::incomplete:
                    ++summary.incomplete;
                    break;
            }
        } catch (const ImportCancelled&) {
            // Cancellation ends the whole run instead of counting as a failed clip, and no summary
            // is returned.
            throw;
        } catch (const ImportFailure& error) {
            ++summary.failed;
            report_error(on_clip, name, error.message());
            if (log) log("録画を取り込めませんでした。\n" + error.message());
        } catch (const fs::filesystem_error&) {
            // The system's own text is English and names internal paths: the user gets the PC-side sentence.
            ++summary.failed;
            report_error(on_clip, name, OUTPUT_MESSAGE);
            if (log) log(std::string("録画を取り込めませんでした。\n") + OUTPUT_MESSAGE);
        }
    }
    return summary;
}

// Waits for the opener to end, for at most five minutes, because its outcome decides whether an
// error is raised.
void open_folder(const fs::path& directory) {
    platform::ProcessRequest request;
    request.timeout = std::chrono::minutes(5);
    if constexpr (platform::CURRENT_OS == platform::Os::mac) {
        request.arguments = {"open", platform::path_to_utf8(directory)};
    } else if constexpr (platform::CURRENT_OS == platform::Os::windows) {
        request.arguments = {"explorer.exe",
                             platform::path_to_utf8(directory)};  // the shell's default "open" action
    } else {
        request.arguments = {"xdg-open", platform::path_to_utf8(directory)};
    }
    auto result = platform::run_process(request);
    const bool windows = platform::CURRENT_OS == platform::Os::windows;
    // Explorer can return a nonzero code even when the folder opened, so on Windows only a process
    // that did not exit normally is an error. Elsewhere, exit code 1 raises the failure.
    if (result.outcome != platform::ProcessResult::Outcome::exited || (!windows && result.exit_code != 0)) {
        throw ImportFailure(OPEN_FOLDER_MESSAGE);
    }
}

}  // namespace merovane
