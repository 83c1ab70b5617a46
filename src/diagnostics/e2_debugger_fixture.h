// The field debugger's own test recordings on an E2 card: named in the year 2099, carrying the serial
// TEST_DEVICE_SERIAL in their metainfo.json, put in place through a hidden staging folder by one rename, and
// removed only after that marker and every file name prove them the debugger's own. Real recordings are
// never touched: a folder that does not prove itself ours is left exactly as it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/adb.h"
#include "e2/deletion_manifest.h"

namespace merovane::diagnostics {

inline constexpr const char* TEST_DEVICE_SERIAL = "MEROVANE-E2-DEBUGGER";
inline constexpr std::string_view TEST_NAME_PREFIX = "20990101_";
inline constexpr std::string_view TEST_STAGING_PREFIX = ".merovane-debugger-";
inline constexpr std::string_view UNKNOWN_FILE = "debugger-unknown.bin";

inline constexpr const char* NO_FREE_NAME_MESSAGE = "試験専用の録画名を確保できません。";
inline constexpr const char* STAGING_MESSAGE = "試験データの専用領域を作れません。";
inline constexpr const char* INSTALL_MESSAGE = "試験データを確定できません。";
inline constexpr const char* NOT_OWNED_MESSAGE = "試験データの所有を確認できないため削除しません。";
inline constexpr const char* FOREIGN_FILES_MESSAGE = "試験専用でないファイルがあるため削除しません。";
inline constexpr const char* REMOVAL_MESSAGE = "試験データを削除できませんでした。次回の実行で片付けます。";

enum class FixtureVariant { complete, missing, empty, unknown };

struct FixtureFile {
    std::string path;  // relative to the recording folder
    std::string content;
};

// The files of a test recording, in NATIVE_FILES order with the foreign file of "unknown" last.
std::vector<FixtureFile> fixture_files(std::string_view name, FixtureVariant variant);

// The exact metainfo.json of the test recording `name`: the debugger's ownership marker.
std::string fixture_marker(std::string_view name);

std::string final_folder(std::string_view name);
std::string staging_folder(std::string_view name);

// The first "20990101_HHMMSS" from second `offset` on whose final and staging folders are both free.
// Raises ImportFailure(NO_FREE_NAME_MESSAGE).
std::string unused_name(AdbBridge& adb, int offset);

// Puts the test recording in place. On a failure after the staging folder was made, removes what was pushed
// (as owned) before the failure passes on.
void install_fixture(AdbBridge& adb, const std::string& name, FixtureVariant variant);

// Removes the test recording `name` (and its staging folder when asked) after proving it ours; a candidate
// without a marker is skipped, except an empty staging folder, which is removed. Raises ImportFailure
// (NOT_OWNED_MESSAGE, FOREIGN_FILES_MESSAGE, REMOVAL_MESSAGE) with nothing of that candidate removed, or a
// bridge failure. Gives true when anything was removed.
bool remove_owned_fixture(AdbBridge& adb, const std::string& name, bool with_staging);

// True when an unfinished deletion belongs to a test recording: a ".tmp" manifest of a test name (its removal
// never touches a recording), or a durable manifest whose metainfo.json entry has the SHA-256 of the test
// marker. Never fails.
bool owns_deletion(AdbBridge& adb, const e2::DeletionName& deletion);

// A private, owner-only folder in the system's temporary folder, named prefix + "-" + eight random
// characters, removed with everything in it when the scope ends (a failure included).
class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The card's unfinished deletions (pending folders and manifests), sorted.
std::vector<std::string> pending_paths(AdbBridge& adb);

}  // namespace merovane::diagnostics
