// The diagnostic folder of damaged E2 recordings: its root on each system, the per-device key, owner-only
// levels, refusal of a link at any level before anything is written, and the exact bytes of the report.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/checksum.h"
#include "e2/problem_folder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace merovane::e2 {
namespace {

namespace fs = std::filesystem;

// Gives the ImportFailure text, or an empty string when the action finishes, so comparing it with
// a message constant also fails the test if nothing was thrown. Exceptions of other types pass
// through.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportFailure& error) {
        return error.what();
    }
    return "";
}

// The closure keeps its own copy of the map. A name that is absent gives nullopt, while a name
// mapped to "" gives a present but empty value, so the two cases can be tested apart.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(E2ProblemFolder, RootOnEachSystem) {
    const fs::path home = "/home/staff";
    using platform::Os;
    EXPECT_EQ(detail::troubleshooting_root_for(Os::other, env_of({{"XDG_STATE_HOME", "/state"}}), home),
              fs::path("/state/merovane-import/troubleshooting"));
    // A variable that is set but empty counts as unset: the root falls back to .local/state under
    // the home folder instead of becoming a path relative to nothing.
    EXPECT_EQ(detail::troubleshooting_root_for(Os::other, env_of({{"XDG_STATE_HOME", ""}}), home),
              fs::path("/home/staff/.local/state/merovane-import/troubleshooting"));
    EXPECT_EQ(detail::troubleshooting_root_for(Os::other, env_of({}), home),
              fs::path("/home/staff/.local/state/merovane-import/troubleshooting"));
    // XDG_STATE_HOME is set here on purpose and must have no influence on the mac path.
    EXPECT_EQ(detail::troubleshooting_root_for(Os::mac, env_of({{"XDG_STATE_HOME", "/state"}}), home),
              fs::path("/home/staff/Library/Application Support/Merovane Import/troubleshooting"));
    EXPECT_EQ(detail::troubleshooting_root_for(Os::windows, env_of({{"LOCALAPPDATA", "/local"}}), home),
              fs::path("/local/Merovane Import/troubleshooting"));
    EXPECT_EQ(detail::troubleshooting_root_for(Os::windows, env_of({}), home),
              fs::path("/home/staff/AppData/Local/Merovane Import/troubleshooting"));

    testing::TempDir temp;
    // default_troubleshooting_root takes no arguments, so the variable has to be in the process
    // environment before the call.
    testing::ScopedEnv state("XDG_STATE_HOME", (temp.path() / "xdg").c_str());
    EXPECT_EQ(detail::default_troubleshooting_root(),
              temp.path() / "xdg" / "merovane-import" / "troubleshooting");
}

TEST(E2ProblemFolder, LevelsAreOwnerOnlyAndKeyedByDevice) {
    // The key is the first 16 hex digits, 64 bits, of the serial's SHA-256. The folder name thus
    // separates devices without showing the serial itself.
    EXPECT_EQ(detail::device_key("E2SN0001"), sha256_hex("E2SN0001").substr(0, 16));
    EXPECT_NE(detail::device_key("E2SN0001"), detail::device_key("E2SN0002"));
    testing::TempDir temp;
    // Neither "above" nor "root" exists yet, so the call has to create the missing parents as well
    // as its own levels.
    const fs::path root = temp.path() / "above" / "root";
    const fs::path folder = detail::problem_directory(root, "site_demo", "E2SN0001", "20240501_093015");
    EXPECT_EQ(folder, root / "site_demo" / ("e2-" + detail::device_key("E2SN0001")) / "20240501_093015");
    for (const fs::path& level : {root, root / "site_demo", folder.parent_path(), folder}) {
        struct stat info {};
        // ASSERT stops the test here because info holds no usable mode when stat fails. The mask
        // 0777 then drops the file type bits and leaves the permissions.
        ASSERT_EQ(::stat(level.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
    }
    // Asking again with the same arguments accepts the existing levels and returns the same path,
    // so a repeated diagnosis reuses its folder.
    EXPECT_EQ(detail::problem_directory(root, "site_demo", "E2SN0001", "20240501_093015"), folder);
    EXPECT_NE(detail::problem_directory(root, "site_demo", "E2SN0002", "20240501_093015"), folder);
    EXPECT_EQ(
        failure_of([&] { detail::problem_directory(root, "Site Demo", "E2SN0001", "20240501_093015"); }),
        PROBLEM_SITE_MESSAGE);
}

TEST(E2ProblemFolder, LinkAtAnyLevelIsRefusedBeforeAnythingIsWritten) {
    const std::string key = "e2-" + detail::device_key("E2SN0001");
    const std::vector<std::string> levels = {"root", "root/site_demo", "root/site_demo/" + key,
                                             "root/site_demo/" + key + "/20240501_093015"};
    // Each round turns one level into a link. With linked = 2, root/site_demo is a real folder and
    // the device level below it points to elsewhere.
    for (std::size_t linked = 0; linked < levels.size(); ++linked) {
        testing::TempDir temp;
        const fs::path elsewhere = temp.path() / "elsewhere";
        fs::create_directories(elsewhere);
        // The link needs an existing parent. At linked = 0 that parent is the temporary folder
        // itself, so nothing has to be made.
        if (linked > 0) fs::create_directories(temp.path() / levels[linked - 1]);
        fs::create_directory_symlink(elsewhere, temp.path() / levels[linked]);
        EXPECT_EQ(failure_of([&] {
                      detail::problem_directory(temp.path() / "root", "site_demo", "E2SN0001",
                                                "20240501_093015");
                  }),
                  UNSAFE_FOLDER_MESSAGE)
            << levels[linked];
        // Creating levels first and checking afterwards would leave subfolders here for the upper
        // links. At the last level nothing deeper would be made, so there the message carries the
        // test.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << levels[linked];
    }
    // A link above the root is refused as well.
    testing::TempDir temp;
    fs::create_directories(temp.path() / "real");
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "alias");
    EXPECT_EQ(failure_of([&] {
                  detail::problem_directory(temp.path() / "alias" / "root", "site_demo", "E2SN0001",
                                            "20240501_093015");
              }),
              UNSAFE_FOLDER_MESSAGE);
    EXPECT_TRUE(fs::is_empty(temp.path() / "real"));
}

TEST(E2ProblemFolder, ReportBytesAndReplacement) {
    testing::TempDir temp;
    const fs::path folder = temp.path();
    // A leftover temporary file must not block the write, and its text must not reach the final
    // report.
    testing::write_file(folder / ".diagnostic.json.tmp", "left by an earlier attempt");
    Json report = Json::object();
    report["schema"] = "merovane.e2.diagnostic.v1";
    report["files"] = {{"id.txt", {{"size", 12}, {"sha256", "ab"}}}};
    // The serial has to appear as plain UTF-8, not as escapes. Keys come out sorted,
    // "device_serial" first, although "schema" was inserted first.
    report["device_serial"] = "E2シリアル";
    report["empty"] = Json::array();
    detail::write_problem_report(folder, report);
    EXPECT_EQ(testing::read_file(folder / "diagnostic.json"),
              "{\n  \"device_serial\": \"E2シリアル\",\n  \"empty\": [],\n  \"files\": {\n    \"id.txt\": {\n"
              "      \"sha256\": \"ab\",\n      \"size\": 12\n    }\n  },\n  \"schema\": "
              "\"merovane.e2.diagnostic.v1\"\n}\n");
    EXPECT_FALSE(fs::exists(folder / ".diagnostic.json.tmp"));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "diagnostic.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Both names the write uses are tried as links. The target still holding "x" proves that
    // nothing was written through the link before the refusal.
    for (const char* name : {"diagnostic.json", ".diagnostic.json.tmp"}) {
        testing::TempDir other;
        testing::write_file(other.path() / "target", "x");
        fs::create_symlink(other.path() / "target", other.path() / name);
        EXPECT_EQ(failure_of([&] { detail::write_problem_report(other.path(), report); }),
                  UNSAFE_FOLDER_MESSAGE);
        EXPECT_EQ(testing::read_file(other.path() / "target"), "x");
    }
}

}  // namespace
}  // namespace merovane::e2
