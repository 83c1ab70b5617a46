/*
 * Follows a work folder through its life: a start takes the import lock on a root, sorts through
 * the run folders found there and ends with one current run, which reset() and close() then delete
 * or keep. The choice rests on has_pending_upload, which judges the journals below a run's
 * "uploads" folder, so tests steer the outcome by writing journals first. A kept run is taken up
 * again by the next start on the same root. Since a root admits one open workspace at a time, a
 * test must close the first before it starts another there.
 */
#include "storage/workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "support/scoped_env.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>

#include "core/errors.h"
#include "core/import_lock.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Failures are told apart by their whole text, so a change of wording in the code has to be
// repeated in these constants.
constexpr const char* LOCK_BUSY =
    "このPCでは、別のウィンドウで取り込みかアップロードを実行しています。終了してから、もう一度お試しください"
    "。";
constexpr const char* UNSAFE_ROOT = "一時作業領域を安全に使用できません。保存先を確認してください。";
constexpr const char* UNSAFE_RUN = "一時作業領域を安全に削除できません。保存先を確認してください。";
constexpr const char* CLOSED = "一時作業領域を使用できません。アプリを再起動してください。";

// Catches ImportFailure alone; another exception type passes through and fails the test. The text
// for "nothing thrown" matches none of the expected messages, so an action that wrongly succeeds
// shows up in the comparison.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportFailure& failure) {
        return failure.message();
    }
    return "(no failure)";
}

// Lists direct children only. A set is used because directory_iterator gives no fixed order.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A journal as the uploader leaves it, reduced to what the pending test reads.
void write_journal(const fs::path& run, bool completed, const std::string& unit = "unit_a") {
    // Callers rely on missing parent folders being made here, so one call also creates the run. A
    // second call with the same unit replaces the first verdict, which is how a test finishes an
    // upload.
    write_file(run / "uploads" / "local" / (unit + ".json"),
               std::string("{\"completed\": ") + (completed ? "true" : "false") + "}\n");
}

// Call this after the folder is filled: adding an entry to a folder renews its modification time
// and would undo the age.
void set_age(const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// The whole name has to match, so exactly eight characters follow "run-": "run-older000" passes
// and "run-abc" does not. The root must be the direct parent, compared as written.
bool is_run_path(const fs::path& path, const fs::path& root) {
    return path.parent_path() == root &&
           std::regex_match(path.filename().string(), std::regex("run-[a-z0-9_]{8}"));
}

TEST(WorkWorkspace, FirstStartCreatesAPrivateRootAndOneFreshRun) {
    TempDir dir;
    // Neither "cache" nor the root below it exists yet, so the start has to create both levels.
    const fs::path root = dir / "cache" / "Merovane-Import-Cache";
    WorkWorkspace workspace(root);
    EXPECT_EQ(workspace.root(), root);
    ASSERT_TRUE(workspace.path().has_value());
    EXPECT_TRUE(is_run_path(*workspace.path(), root));
    struct stat info {};
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(workspace.path()->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // An exact set, so a stray temporary file or a second run in the root would fail here.
    EXPECT_EQ(entries(root), (std::set<std::string>{"import.lock", workspace.path()->filename().string()}));
}

TEST(WorkWorkspace, ASecondInstanceFailsWithTheLockMessageAndDeletesNothing) {
    TempDir dir;
    WorkWorkspace first(dir.path());
    // A leftover run that a successful start would delete must survive the failed one.
    fs::create_directories(dir / "run-leftover" / "acme" / "recordings");
    // Holds the lock file, the first instance's run and the leftover. An equal listing afterwards
    // shows that the lock is tried before any clearing or creating of runs.
    const auto before = entries(dir.path());
    EXPECT_EQ(failure_of([&] { WorkWorkspace second(dir.path()); }), LOCK_BUSY);
    EXPECT_EQ(entries(dir.path()), before);
    EXPECT_TRUE(fs::is_directory(*first.path()));
    // Closing the first lets the next instance in, which clears the leftover.
    first.close();
    WorkWorkspace third(dir.path());
    EXPECT_FALSE(fs::exists(dir / "run-leftover"));
}

TEST(WorkWorkspace, ANormalCloseLeavesNoRunBehind) {
    TempDir dir;
    fs::path run;
    {
        WorkWorkspace workspace(dir.path());
        run = *workspace.path();
        write_file(run / "acme" / "recordings" / "x" / "rgb.mp4", "video");
        write_journal(run, true);  // a finished upload is no reason to keep a run
        workspace.close();
        EXPECT_FALSE(workspace.path().has_value());
    }
    EXPECT_FALSE(fs::exists(run));
    // Closing gives up the lock but leaves its file in the root.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"import.lock"});
}

TEST(WorkWorkspace, AnUnfinishedUploadSurvivesCloseAndRestartAndBecomesCurrent) {
    TempDir dir;
    fs::path run;
    {
        WorkWorkspace workspace(dir.path());
        run = *workspace.path();
        write_journal(run, false);
        workspace.close();
        // The path stays set after close when the run is kept; it becomes empty only when the run
        // was deleted, as in the test above.
        EXPECT_EQ(workspace.path(), run);
    }
    WorkWorkspace restarted(dir.path());
    EXPECT_EQ(restarted.path(), run);
    // reset() keeps a run whose upload is unfinished, so a site change shares it.
    EXPECT_EQ(restarted.reset(), run);
    // Once the upload completed, reset() discards it and starts afresh.
    write_journal(run, true);
    const fs::path fresh = restarted.reset();
    EXPECT_NE(fresh, run);
    EXPECT_FALSE(fs::exists(run));
    EXPECT_TRUE(is_run_path(fresh, dir.path()));
}

TEST(WorkWorkspace, TheNewestOfTwoUnfinishedRunsWinsAndTheOtherStays) {
    TempDir dir;
    const fs::path older = dir / "run-older000";
    const fs::path newer = dir / "run-newer000";
    const fs::path done = dir / "run-done0000";
    write_journal(older, false);
    write_journal(newer, false);
    write_journal(done, true);
    // The ages go on the run folders themselves, one hour apart. "run-done0000" keeps its current
    // time and so is the newest of the three, yet it must not win, because its upload is
    // completed.
    set_age(older, std::chrono::hours(2));
    set_age(newer, std::chrono::hours(1));
    WorkWorkspace workspace(dir.path());
    EXPECT_EQ(workspace.path(), newer);
    EXPECT_TRUE(fs::exists(older / "uploads" / "local" / "unit_a.json"));
    EXPECT_FALSE(fs::exists(done));
    // Closing must keep the current run, as it is still pending, and must not touch the older one
    // either.
    workspace.close();
    EXPECT_TRUE(fs::exists(older));
    EXPECT_TRUE(fs::exists(newer));
}

TEST(WorkWorkspace, RunNamedLinksAndPlainFilesStopRecoveryAndReleaseTheLock) {
    for (bool as_link : {false, true}) {
        TempDir dir;
        const fs::path root = dir / "root";
        fs::create_directories(dir / "outside" / "keep");
        fs::create_directories(root /
                               "run-aaaaaaaa");       // visited first: deleted before the odd entry stops it
        write_journal(root / "run-zzzzzzz1", false);  // visited after: kept
        if (as_link) {
            // The link leads to a folder with content, so a deletion that followed it would remove
            // "keep".
            fs::create_directory_symlink(dir / "outside", root / "run-mmmmmmmm");
        } else {
            write_file(root / "run-mmmmmmmm", "plain");
        }
        // A constructor that throws never gets its destructor run, so the lock has to be released
        // while the constructor unwinds.
        EXPECT_EQ(failure_of([&] { WorkWorkspace workspace(root); }), UNSAFE_RUN) << as_link;
        EXPECT_FALSE(fs::exists(root / "run-aaaaaaaa"));
        EXPECT_TRUE(fs::exists(root / "run-zzzzzzz1"));
        EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
        EXPECT_NO_THROW(import_lock(root));  // the failed start let go of the lock
    }
}

TEST(WorkWorkspace, EntriesThatAreNotRunsAreLeftAlone) {
    TempDir dir;
    // The first four names each break the run pattern in one way: too short, a capital in the
    // prefix, capitals after it, and a character outside a-z, 0-9 and underscore. The last two
    // lack the prefix.
    const char* others[] = {"run-abc", "Run-abcdefgh", "run-ABCDEFGH", "run-abcdefg!", "notes.txt", "other"};
    for (const char* name : others) fs::create_directories(dir / name / "inside");
    WorkWorkspace workspace(dir.path());
    for (const char* name : others) EXPECT_TRUE(fs::exists(dir / name / "inside")) << name;
    EXPECT_TRUE(is_run_path(*workspace.path(), dir.path()));
}

TEST(WorkWorkspace, CloseIsIdempotentAndResetAfterCloseFails) {
    TempDir dir;
    WorkWorkspace workspace(dir.path());
    // Copied before reset(), which changes the current path. This run has no uploads folder, so
    // nothing is pending and reset() may delete it.
    const fs::path first = *workspace.path();
    const fs::path second = workspace.reset();
    EXPECT_NE(first, second);
    EXPECT_FALSE(fs::exists(first));
    workspace.close();
    EXPECT_NO_THROW(workspace.close());
    EXPECT_TRUE(workspace.closed());
    EXPECT_EQ(failure_of([&] { workspace.reset(); }), CLOSED);
}

TEST(WorkWorkspace, AnUnsafeRootIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    // The link's target is an ordinary folder of our own, so being a link is the only ground for
    // refusal.
    EXPECT_EQ(failure_of([&] { WorkWorkspace workspace(dir / "linked"); }), UNSAFE_ROOT);
    write_file(dir / "plain", "x");
    EXPECT_EQ(failure_of([&] { WorkWorkspace workspace(dir / "plain"); }), UNSAFE_ROOT);
    // Still empty, so the root was refused before a lock file or a run could be made through the
    // link.
    EXPECT_EQ(entries(dir / "real"), std::set<std::string>{});
    if (::geteuid() == 0) {
        // Only root can give a folder away; as another user this case cannot be built.
        fs::create_directories(dir / "foreign");
        ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
        EXPECT_EQ(failure_of([&] { WorkWorkspace workspace(dir / "foreign"); }), UNSAFE_ROOT);
        // The same order holds for a folder with another owner: it is checked before anything is
        // created in it.
        EXPECT_EQ(entries(dir / "foreign"), std::set<std::string>{});
    }
}

TEST(WorkWorkspace, OurOwnRootWithLoosePermissionsIsMadePrivateAgain) {
    TempDir dir;
    fs::create_directories(dir / "cache");
    // Set explicitly, because the umask would trim the mode given by create_directories. The start
    // has to bring 0777 back to 0700.
    fs::permissions(dir / "cache", fs::perms::all, fs::perm_options::replace);
    WorkWorkspace workspace(dir / "cache");
    EXPECT_EQ(fs::status(dir / "cache").permissions(), fs::perms::owner_all);
    workspace.close();
}

TEST(WorkWorkspace, ARunOfAnotherUserIsNeitherUsedNorDeleted) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
    TempDir dir;
    const fs::path foreign = dir / "cache" / "run-abcdefgh";
    // The pending journal makes this the run a start would otherwise take up, so ownership alone
    // decides the outcome.
    write_journal(foreign, false);
    ASSERT_EQ(::chown(foreign.c_str(), testing::NOBODY, testing::NOBODY), 0);
    EXPECT_EQ(failure_of([&] { WorkWorkspace workspace(dir / "cache"); }), UNSAFE_RUN);
    EXPECT_TRUE(fs::exists(foreign / "uploads" / "local" / "unit_a.json"));
    EXPECT_NO_THROW(ImportLock lock(dir / "cache"));  // released on the way out
}

TEST(WorkWorkspace, CloseReleasesTheLockEvenWhenTheRunCannotBeDeleted) {
    TempDir dir;
    testing::open_path_to_everyone(dir.path().parent_path(), dir.path());
    // The other user has to create "cache" in here, so the folder must be writable for everyone.
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
    const fs::path root = dir / "cache";
    // As a user for whom permission bits hold: a read-only folder inside the run makes its deletion fail.
    EXPECT_EQ(testing::run_unprivileged([&] {
                  // The body reports through its return value: 0 means success, and 1 to 3 name
                  // the step that went wrong.
                  WorkWorkspace workspace(root);
                  const fs::path stuck = *workspace.path() / "stuck";
                  fs::create_directories(stuck);
                  write_file(stuck / "file", "x");
                  // Deleting a file needs write permission on the folder that holds it. Without it
                  // "file" stays, so "stuck" and the run above it cannot be removed.
                  fs::permissions(stuck, fs::perms::owner_read | fs::perms::owner_exec,
                                  fs::perm_options::replace);
                  bool failed = false;
                  try {
                      workspace.close();
                  } catch (const std::exception&) {
                      failed = true;
                  }
                  if (!failed) return 1;
                  if (!workspace.closed()) return 2;
                  try {
                      // The workspace object is still alive here, so a lock that can be taken was
                      // released by close() and not by the destructor.
                      ImportLock lock(root);
                  } catch (const ImportFailure&) {
                      return 3;  // the lock stayed held
                  }
                  // Gives write permission back so that the tree can be deleted afterwards.
                  fs::permissions(stuck, fs::perms::owner_all, fs::perm_options::replace);
                  return 0;
              }),
              0);
}

TEST(HasPendingUpload, AJournalThatCannotBeReadCountsAsPending) {
    TempDir dir;
    const fs::path run = dir / "run-abcdefgh";
    write_journal(run, true);
    testing::open_path_to_everyone(dir.path().parent_path(), run / "uploads" / "local");
    fs::permissions(run / "uploads" / "local" / "unit_a.json", fs::perms::none, fs::perm_options::replace);
    // Root can read a file whatever its mode bits say, so this check has to run as an ordinary
    // user.
    EXPECT_EQ(testing::run_unprivileged([&] { return WorkWorkspace::has_pending_upload(run) ? 0 : 1; }), 0);
    fs::permissions(run / "uploads" / "local" / "unit_a.json", fs::perms::owner_read,
                    fs::perm_options::replace);
    EXPECT_FALSE(WorkWorkspace::has_pending_upload(run));  // the same journal, readable, says completed
}

TEST(WorkWorkspace, DefaultRootIsInTheRealTemporaryFolder) {
    TempDir dir;
    fs::create_directories(dir / "real-tmp");
    fs::create_directory_symlink(dir / "real-tmp", dir / "tmp-link");
    testing::ScopedEnv tmpdir("TMPDIR", (dir / "tmp-link").c_str());
    WorkWorkspace workspace;
    // The expected root names "real-tmp", so the link in TMPDIR must be resolved before the cache
    // folder's name is added.
    EXPECT_EQ(workspace.root(), dir / "real-tmp" / "Merovane-Import-Cache");
    workspace.close();
}

TEST(HasPendingUpload, EveryDoubtCountsAsPending) {
    // Each case gets the path of an "uploads" folder that does not exist yet and builds its own
    // tree there. The answer is false only when there is nothing to judge or when each entry is a
    // readable, completed journal or the lock file.
    struct Case {
        const char* what;
        std::function<void(const fs::path& uploads)> make;
        bool pending;
    } cases[] = {
        {"no uploads folder", [](const fs::path&) {}, false},
        {"empty uploads folder", [](const fs::path& u) { fs::create_directories(u); }, false},
        {"completed journals and the lock file",
         [](const fs::path& u) {
             write_file(u / "local" / "a.json", "{\"completed\": true}");
             // Journals are looked for in each site folder below "uploads", and further keys
             // beside "completed" do no harm.
             write_file(u / "acme" / "b.json", "{\"completed\": true, \"files\": {}}");
             write_file(u / "local" / "import.lock", "");
         },
         false},
        {"completed false",
         [](const fs::path& u) { write_file(u / "local" / "a.json", "{\"completed\": false}"); }, true},
        {"completed 1", [](const fs::path& u) { write_file(u / "local" / "a.json", "{\"completed\": 1}"); },
         true},
        {"completed \"true\"",
         [](const fs::path& u) { write_file(u / "local" / "a.json", "{\"completed\": \"true\"}"); }, true},
        {"completed missing", [](const fs::path& u) { write_file(u / "local" / "a.json", "{}"); }, true},
        {"not an object", [](const fs::path& u) { write_file(u / "local" / "a.json", "[true]"); }, true},
        {"not JSON", [](const fs::path& u) { write_file(u / "local" / "a.json", "{\"completed\": tru"); },
         true},
        {"not UTF-8",
         [](const fs::path& u) {
             // The byte 0xff never occurs in UTF-8. The object is otherwise complete and says
             // true, so the encoding alone makes it pending.
             write_file(u / "local" / "a.json", "{\"completed\": true, \"x\": \"\xff\"}");
         },
         true},
        {"65536 bytes",
         [](const fs::path& u) {
             std::string text = "{\"completed\": true}";
             // The text has 19 bytes, so 65517 spaces bring it to exactly 65536. Trailing spaces
             // are valid JSON, and this size is still accepted.
             write_file(u / "local" / "a.json", text + std::string(65536 - text.size(), ' '));
         },
         false},
        {"65537 bytes",
         [](const fs::path& u) {
             std::string text = "{\"completed\": true}";
             // One space more gives 65537 bytes. The JSON is as valid as before, so only the size
             // turns the answer to pending.
             write_file(u / "local" / "a.json", text + std::string(65537 - text.size(), ' '));
         },
         true},
        {"notes.txt", [](const fs::path& u) { write_file(u / "local" / "notes.txt", "x"); }, true},
        {"left-over temporary name",
         [](const fs::path& u) {
             write_file(u / "local" / ".a.json-0123456789abcdef0123456789abcdef", "{}");
         },
         true},
        {"a folder among the journals",
         [](const fs::path& u) { fs::create_directories(u / "local" / "sub"); }, true},
        {"a link among the journals",
         [](const fs::path& u) {
             // The target is a completed journal, so following the link would give false. The link
             // itself has to count as a doubt.
             write_file(u.parent_path() / "real.json", "{\"completed\": true}");
             fs::create_directories(u / "local");
             fs::create_symlink(u.parent_path() / "real.json", u / "local" / "a.json");
         },
         true},
        {"a plain file as a site", [](const fs::path& u) { write_file(u / "local", "x"); }, true},
        {"a link as a site",
         [](const fs::path& u) {
             fs::create_directories(u.parent_path() / "elsewhere");
             fs::create_directories(u);
             fs::create_directory_symlink(u.parent_path() / "elsewhere", u / "local");
         },
         true},
        {"uploads is a plain file", [](const fs::path& u) { write_file(u, "x"); }, true},
        {"uploads is a link",
         [](const fs::path& u) {
             fs::create_directories(u.parent_path() / "elsewhere");
             // The target is an empty folder, which would give false if the link were followed, as
             // in the empty uploads case.
             fs::create_directory_symlink(u.parent_path() / "elsewhere", u);
         },
         true},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so no journal or link carries over into the next one.
        TempDir dir;
        const fs::path run = dir / "run-abcdefgh";
        // The run must exist first, because some cases put a link directly into it.
        fs::create_directories(run);
        c.make(run / "uploads");
        EXPECT_EQ(WorkWorkspace::has_pending_upload(run), c.pending) << c.what;
    }
}

}  // namespace
}  // namespace merovane
