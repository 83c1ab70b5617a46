/*
 * Builds small artificial recordings, puts them on the card and takes them off again.
 * fixture_files makes the contents in memory; install_fixture writes them to a local temporary
 * folder, pushes them to a staging folder on the card and commits that to the final name. Removal
 * goes the other way: remove_candidate reads the marker, checks every listed path, and only then
 * deletes. No state is kept here between calls, so the marker text is the one link between an
 * installed recording and a later run that has to recognise it.
 */
#include "diagnostics/e2_debugger_fixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "core/checksum.h"
#include "core/clip_import.h"
#include "core/text.h"
#include "e2/debugger_commands.h"
#include "e2/e2_recording.h"
#include "e2/usb_device.h"
#include "platform/env.h"

namespace merovane::diagnostics {

namespace fs = std::filesystem;
namespace commands = e2::debugger_commands;

namespace {

constexpr int SECONDS_PER_DAY = 86400;
constexpr std::size_t MAX_MARKER_BYTES = 64 * 1024;

std::string card_path(std::string_view entry) {
    return std::string(e2::ROOT) + "/" + std::string(entry);
}

// Compares whole relative paths, so the extra file is accepted only directly in the recording
// folder: "debugger-unknown.bin" passes, "Audio/debugger-unknown.bin" does not.
bool is_fixture_file(std::string_view path) {
    return path == UNKNOWN_FILE ||
           std::find(e2::NATIVE_FILES.begin(), e2::NATIVE_FILES.end(), path) != e2::NATIVE_FILES.end();
}

bool is_fixture_folder(std::string_view relative) {
    return std::find(e2::NATIVE_FOLDERS.begin(), e2::NATIVE_FOLDERS.end(), relative) !=
           e2::NATIVE_FOLDERS.end();
}

// The answer must equal the marker exactly; additional output or an empty answer counts as
// failure.
void run_marked(AdbBridge& adb, const std::string& command, std::string_view marker, const char* message) {
    if (adb.shell(command) != marker) throw ImportFailure(message);
}

// The relative paths of a find listing of `folder`, `folder` itself given as "".
std::vector<std::string> relative_lines(const std::string& output, const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& line : text::split_lines(output)) {
        // With folder F, the line "F" gives "" and "F/Audio/audio.mp4" gives "Audio/audio.mp4".
        // The slash in the prefix keeps a sibling such as "F2/x" from matching, and a line that
        // fits neither form refuses the whole candidate.
        if (line == folder) {
            paths.emplace_back();
        } else if (line.starts_with(folder + "/")) {
            paths.push_back(line.substr(folder.size() + 1));
        } else {
            throw ImportFailure(FOREIGN_FILES_MESSAGE);
        }
    }
    return paths;
}

// Removes one candidate folder when its marker proves it the test recording `name`.
bool remove_candidate(AdbBridge& adb, const std::string& folder, const std::string& name, bool staging) {
    // Everything up to the first remove command only reads, which is why a refused candidate is
    // left exactly as it was.
    const std::string marker = adb.shell(commands::read_marker(folder));
    if (marker.empty()) {
        // A staging folder cut off before its first file arrived holds nothing; rmdir refuses anything else.
        return staging && adb.shell(commands::remove_empty_folder(folder)) == "removed";
    }
    Json source;
    try {
        source = json_text::parse_strict(marker, MAX_MARKER_BYTES);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(NOT_OWNED_MESSAGE);
    }
    // The sessionId must equal the name being removed, so a test recording copied or renamed to
    // another folder name is refused as well.
    if (!source.is_object() || !source.contains("deviceSn") || !source.contains("sessionId") ||
        source["deviceSn"] != TEST_DEVICE_SERIAL || source["sessionId"] != name) {
        throw ImportFailure(NOT_OWNED_MESSAGE);
    }
    const auto files = relative_lines(adb.shell(commands::list_files(folder)), folder);
    for (const auto& file : files) {
        if (!is_fixture_file(file)) throw ImportFailure(FOREIGN_FILES_MESSAGE);
    }
    const auto folders = relative_lines(adb.shell(commands::list_folders(folder)), folder);
    for (const auto& sub : folders) {
        // The empty entry is the candidate folder itself, which the listing may include.
        if (!sub.empty() && !is_fixture_folder(sub)) throw ImportFailure(FOREIGN_FILES_MESSAGE);
    }
    // The marker goes last, so a removal cut short still proves the rest ours on the next run.
    std::vector<std::string> paths;
    for (const auto& file : files) {
        if (file != "metainfo.json") paths.push_back(folder + "/" + file);
    }
    if (std::find(files.begin(), files.end(), "metainfo.json") != files.end())
        paths.push_back(folder + "/metainfo.json");
    if (!paths.empty()) run_marked(adb, commands::remove_files(paths), "removed", REMOVAL_MESSAGE);
    std::vector<std::string> folder_paths;
    // Turns the empty entry back into the folder itself. The listing order is kept, so any
    // child-before-parent order has to come from the commands.
    for (const auto& sub : folders) folder_paths.push_back(sub.empty() ? folder : folder + "/" + sub);
    if (!folder_paths.empty())
        run_marked(adb, commands::remove_folders(folder_paths), "removed", REMOVAL_MESSAGE);
    return true;
}

}  // namespace

TemporaryFolder::TemporaryFolder(const std::string& prefix)
    : path_(create_staging_folder(platform::temp_directory(), prefix)) {}

// May run while an exception is passing through, so the removal is the quiet one.
TemporaryFolder::~TemporaryFolder() {
    remove_tree_quietly(path_);
}

// These exact bytes matter: owns_deletion compares their SHA-256, so with a changed spacing or
// field order the manifests of earlier runs would no longer be recognised. remove_candidate parses
// the text and needs only two of the fields. The name is inserted without escaping and must not
// contain quotes or backslashes.
std::string fixture_marker(std::string_view name) {
    return "{\"deviceSn\":\"" + std::string(TEST_DEVICE_SERIAL) + "\",\"sessionId\":\"" + std::string(name) +
           "\",\"datasetType\":\"debug-fixture\",\"chunkIndex\":0}";
}

std::vector<FixtureFile> fixture_files(std::string_view name, FixtureVariant variant) {
    std::vector<FixtureFile> files;
    for (auto native : e2::NATIVE_FILES) {
        const std::string path(native);
        if (variant == FixtureVariant::missing && path == "Audio/audio.mp4") continue;
        // The path is part of the content, so the plain files differ from one another and so do
        // their checksums.
        std::string content = "debug:" + path + "\n";
        if (path == "metainfo.json") content = fixture_marker(name);
        if (path == "Camera0/metainfo.csv") {
            // Two exposure rows 1,000,000,000 ns apart, which is one second.
            content = "exposure_start_utc_ns,unused\n1700000000000000000,0\n1700000001000000000,0\n";
        }
        if (variant == FixtureVariant::empty && path == "Sensors/mag.csv") content.clear();
        files.push_back({path, content});
    }
    if (variant == FixtureVariant::unknown)
        files.push_back({std::string(UNKNOWN_FILE), "owned debugger fixture\n"});
    return files;
}

std::string final_folder(std::string_view name) {
    return card_path(name);
}

std::string staging_folder(std::string_view name) {
    // Sits beside the final folder under the same root, so the commit can be a rename.
    return card_path(std::string(TEST_STAGING_PREFIX) + std::string(name));
}

std::string unused_name(AdbBridge& adb, int offset) {
    // A negative offset starts at 0, and an offset of 86400 or more leaves no candidate and raises
    // at once. Each candidate costs one shell call.
    for (int second = std::max(offset, 0); second < SECONDS_PER_DAY; ++second) {
        char name[32];
        // Second 3661 gives 3661/3600 = 1, 3661/60%60 = 1 and 3661%60 = 1, so the name is
        // "20990101_010101". The precision argument bounds the prefix, since a string_view need
        // not end in a null character.
        std::snprintf(name, sizeof name, "%.*s%02d%02d%02d", static_cast<int>(TEST_NAME_PREFIX.size()),
                      TEST_NAME_PREFIX.data(), second / 3600, second / 60 % 60, second % 60);
        // A staging folder left without its marker by a cut cable is never removed; skipping its name keeps
        // it from blocking every later run.
        if (adb.shell(commands::name_in_use(final_folder(name), staging_folder(name))).empty()) return name;
    }
    throw ImportFailure(NO_FREE_NAME_MESSAGE);
}

void install_fixture(AdbBridge& adb, const std::string& name, FixtureVariant variant) {
    const std::string staging = staging_folder(name);
    const std::string final = final_folder(name);
    // Stays outside the try block: when the staging folder is refused, nothing has been pushed
    // that would need removing.
    run_marked(adb, commands::make_staging(staging, final), "ready", STAGING_MESSAGE);
    try {
        TemporaryFolder local("merovane-e2-debugger");
        auto files = fixture_files(name, variant);
        // The marker goes first, so that whatever a cut leaves behind is recognisable as ours.
        std::stable_partition(files.begin(), files.end(),
                              [](const FixtureFile& file) { return file.path == "metainfo.json"; });
        for (const auto& file : files) {
            const fs::path path = local.path() / fs::u8path(file.path);
            fs::create_directories(path.parent_path());
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
                // Closed before the check, so that an error in the last flush is seen too and the
                // push reads a complete file.
                out.close();
                if (!out)
                    throw fs::filesystem_error("write", path, std::make_error_code(std::errc::io_error));
            }
            const std::string remote = staging + "/" + file.path;
            // Cuts at the last slash: "Audio/audio.mp4" needs the Audio folder, while for
            // metainfo.json this is the staging folder itself.
            adb.shell(commands::make_folder(remote.substr(0, remote.rfind('/'))));
            adb.push(path, remote);
        }
        run_marked(adb, commands::commit_fixture(staging, final), "installed", INSTALL_MESSAGE);
    } catch (...) {
        try {
            // Looks at both folders, because the commit may have taken effect on the card although
            // its answer was lost.
            remove_owned_fixture(adb, name, true);
        } catch (const std::exception&) {  // the first failure is the one to report
        }
        // Rethrows the original failure; the inner handler has ended by now, so its exception is
        // no longer the current one.
        throw;
    }
}

bool remove_owned_fixture(AdbBridge& adb, const std::string& name, bool with_staging) {
    bool removed = remove_candidate(adb, final_folder(name), name, false);
    // The call stands left of the ||, so the staging folder is handled also when the final one was
    // removed. An exception from the final folder leaves the staging folder for a later run.
    if (with_staging) removed = remove_candidate(adb, staging_folder(name), name, true) || removed;
    return removed;
}

bool owns_deletion(AdbBridge& adb, const e2::DeletionName& deletion) {
    // Names without the test prefix are turned down before anything is read from the card.
    if (!deletion.recording_name.starts_with(TEST_NAME_PREFIX)) return false;
    if (deletion.temporary) return true;
    try {
        const auto hashes =
            e2::detail::read_manifest(
                adb, e2::manifest_path(deletion.kind, deletion.recording_name, deletion.digest),
                deletion.kind, deletion.recording_name, deletion.digest)
                .hashes;
        // A test name alone is not enough for a durable manifest: it must also list metainfo.json
        // with the hash of the marker for that very name.
        const auto marker = hashes.find("metainfo.json");
        return marker != hashes.end() &&
               marker->second == sha256_hex(fixture_marker(deletion.recording_name));
    } catch (const ImportFailure&) {
        // A manifest that cannot be read proves nothing, so the deletion counts as not ours and is
        // left alone.
        return false;
    }
}

std::vector<std::string> pending_paths(AdbBridge& adb) {
    return text::split_lines(adb.shell(commands::pending_paths()));
}

}  // namespace merovane::diagnostics
