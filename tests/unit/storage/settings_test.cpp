/*
 * Pins down two parts of settings storage: the rule that turns a system, an environment and a home
 * folder into a path, and the writer that puts JSON on disk for its owner alone. The path cases
 * compare plain values and pass in their own environment. The writer cases each get a fresh
 * TempDir and judge the result from outside, by the file's bytes, its mode bits and the number of
 * entries in its folder. A link in the path must give ImportFailure with a message for the user,
 * while a failed rename comes out as fs::filesystem_error.
 */
#include "storage/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/errors.h"
#include "support/temp_dir.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(SettingsPath, EachSystemsRuleAndFallback) {
    const fs::path home = "/home/u";
    using Env = std::map<std::string, std::string>;
    // The mac case sets XDG_CONFIG_HOME on purpose: that variable counts for Os::other only, so
    // the Library path must still win.
    struct Case {
        platform::Os os;
        Env env;
        fs::path expected;
    } cases[] = {
        {platform::Os::other, {}, "/home/u/.config/merovane-import/site.json"},
        {platform::Os::other, {{"XDG_CONFIG_HOME", ""}}, "/home/u/.config/merovane-import/site.json"},
        {platform::Os::other, {{"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/merovane-import/site.json"},
        {platform::Os::windows, {}, "/home/u/AppData/Local/Merovane Import/site.json"},
        {platform::Os::windows, {{"LOCALAPPDATA", "/lad"}}, "/lad/Merovane Import/site.json"},
        {platform::Os::mac,
         {{"XDG_CONFIG_HOME", "/cfg"}},
         "/home/u/Library/Application Support/Merovane Import/site.json"},
    };
    for (const auto& c : cases) {
        // Reads the case's own map, so variables set on the test machine cannot change the result.
        auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(settings_path_for(c.os, lookup, home), c.expected);
    }
}

// Gives 0 when stat fails, so a missing file fails the comparison with 0600. The mask drops the
// file type bits.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

TEST(WritePrivateJson, WritesPrettyUtf8OwnerOnlyWithOneFinalNewline) {
    TempDir dir;
    const fs::path target = dir / "a" / "settings" / "history.json";
    // Key order must survive, since sorting would put "n" first, and 2.0 must not shrink to 2.
    Json value = Json::parse(R"({"名前": "現場", "n": [1, 2.0], "z": {}})");
    write_private_json(target, value);
    EXPECT_EQ(read_file(target),
              "{\n  \"名前\": \"現場\",\n  \"n\": [\n    1,\n    2.0\n  ],\n  \"z\": {}\n}\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(target.parent_path()), 0700u);
    // Replacing keeps exactly one file in the folder: no temporary name is left behind.
    write_private_json(target, Json::array({1}));
    EXPECT_EQ(read_file(target), "[\n  1\n]\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(WritePrivateJson, RefusesLinksAnywhereAndCreatesNothing) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    write_file(dir / "real" / "outside.json", "old");
    // The link's target exists, so a writer that followed it would overwrite "old".
    fs::create_symlink(dir / "real" / "outside.json", dir / "real" / "target.json");
    const fs::path cases[] = {
        dir / "linked" / "new" / "site.json",  // link above the folder
        dir / "linked" / "site.json",          // the folder itself is a link
        dir / "real" / "target.json",          // the final component is a link
    };
    for (const auto& path : cases) {
        try {
            write_private_json(path, Json::object());
            ADD_FAILURE() << path;
        } catch (const ImportFailure& error) {
            EXPECT_STREQ(error.what(),
                         "このPCに設定や履歴を保存できません。管理者に保存先を確認してもらってください。");
        }
    }
    // Writing through "linked" would land in "real", so these are the places to look.
    EXPECT_FALSE(fs::exists(dir / "real" / "new"));
    EXPECT_FALSE(fs::exists(dir / "real" / "site.json"));
    EXPECT_EQ(read_file(dir / "real" / "outside.json"), "old");
    EXPECT_TRUE(has_unsafe_link(dir / "linked"));
    // Parts of a path that do not exist yet do not count as links.
    EXPECT_FALSE(has_unsafe_link(dir / "real" / "missing" / "x.json"));
}

TEST(WritePrivateJson, FailedReplaceLeavesOldContentAndNoTemporary) {
    TempDir dir;
    fs::create_directories(dir / "s" / "site.json");  // a folder where the file should go: rename fails
    write_file(dir / "s" / "site.json" / "keep", "kept");
    EXPECT_THROW(write_private_json(dir / "s" / "site.json", Json::object()), fs::filesystem_error);
    EXPECT_EQ(read_file(dir / "s" / "site.json" / "keep"), "kept");
    // The one entry is the site.json folder; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "s"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace merovane
