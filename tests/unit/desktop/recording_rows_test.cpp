#include "desktop/recording_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scoped_env.h"

namespace merovane {
namespace {

std::tm date(int y, int m, int d) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    return t;
}

TEST(RecordingTimeLabel, ComparesWithToday) {
    struct Case {
        const char* created;
        std::tm now;
        const char* expected;
    } cases[] = {
        {"2026/03/14 09:05:59", date(2026, 3, 14), "今日 09:05"},
        {"2026/03/13 23:59:00", date(2026, 3, 14), "昨日 23:59"},
        {"2026/01/01 08:00:00", date(2026, 1, 3), "一昨日 08:00"},
        {"2025/12/31 23:59:00", date(2026, 1, 1), "昨日 23:59"},    // yesterday across a year
        {"2026/01/04 08:00:00", date(2026, 1, 3), "01/04 08:00"},   // a future date is just a date
        {"2026/02/27 07:30:00", date(2026, 3, 1), "一昨日 07:30"},  // across the end of February
        {"2026/02/26 07:30:00", date(2026, 3, 1), "02/26 07:30"},   // three days back
        {"2024/02/29 10:00:00", date(2026, 3, 1), "2024/02/29 10:00"},
        {"撮影日時を確認できません", date(2026, 3, 1), "撮影日時を確認できません"},
        {"2026/02/30 10:00:00", date(2026, 3, 1), "2026/02/30 10:00:00"},  // not a date: unchanged
        {"2026-03-01 10:00:00", date(2026, 3, 1), "2026-03-01 10:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(recording_time_label(c.created, c.now), c.expected) << c.created;
}

TEST(ProblemTimeLabel, DeviceNamesOfBothFamilies) {
    testing::ScopedEnv tz("TZ", "JST-9");
    const std::tm now = date(2026, 3, 14);
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"rec-20260313T150000.123Z", "今日 00:00"},  // UTC, read as local time (+9 h)
        {"rec-20260313T145959.5Z", "昨日 23:59"},
        {"rec-20260313T145959.123456Z", "昨日 23:59"},
        {"rec-20260313T145959.1234567Z", "日時を確認できません"},  // seven fraction digits
        {"rec-20260313T145959Z", "日時を確認できません"},
        {"20260313_231500", "今日 08:15"},  // E2: named by its clock, which runs in UTC
        {"20260313_145959", "昨日 23:59"},
        {"20190314_081500", "日時を確認できません"},
        {"rec-20191231T150000.000Z", "日時を確認できません"},  // 2020 locally, but named in 2019
        {"unit_site_20260314T081500.000Z_ABCDEFGH", "日時を確認できません"},
        {"20261314_081500", "日時を確認できません"},
        {"", "日時を確認できません"},
    };
    for (const Case& c : cases) EXPECT_EQ(problem_time_label(c.name, now), c.expected) << c.name;
}

Recording record(const std::string& unit_id, const std::string& created) {
    Recording r;
    r.unit_id = unit_id;
    r.path = "/lib/" + unit_id;
    r.created_text = created;
    r.duration_text = "0:01:05";
    r.duration_ms = 65000;
    r.size_bytes = 3 << 20;
    return r;
}

ClipProgress progress(const std::string& name, ClipState state, const std::string& error = {}) {
    ClipProgress p;
    p.name = name;
    p.state = state;
    p.error = error;
    return p;
}

TEST(ComposeRows, LibraryRowsFirstThenProblemsInArrivalOrder) {
    const std::vector<Recording> records = {
        record("u1", "2026/03/14 09:00:00"), record("u2", "2026/03/14 10:00:00"),
        record("u3", "2026/03/14 11:00:00"), record("u4", "2026/03/14 12:00:00")};
    ProgressStates states;
    states.set(progress("rec-b", ClipState::incomplete));
    states.set(progress("d1", ClipState::ready));
    states.set(progress("d2", ClipState::importing));  // a library row whose name is being worked on
    states.set(progress("rec-a", ClipState::verifying));
    states.set(progress("d3", ClipState::error, "壊れています"));
    states.set(progress("saved", ClipState::drive_saved));
    states.set(progress("local", ClipState::local_cleanup_pending));
    states.set(progress("rec-c", ClipState::cleanup_pending));
    states.set(progress("rec-d", ClipState::ready));  // its folder could not be read
    states.set(progress("rec-e", ClipState::manual_review, "診断"));
    states.set(progress("rec-b", ClipState::rejected, "回収"));  // a later report keeps the first position
    const std::map<std::string, std::string> names = {{"u1", "d1"}, {"u2", "d2"}, {"u3", "d3"}};
    const std::set<std::string> blocked = {"d3"};
    const ListSources sources{records, states, names, {{"u4", "src4"}}, blocked, std::string("u1")};
    const auto rows = compose_rows(sources, date(2026, 3, 14));

    struct Expected {
        const char* title;
        const char* detail;
        const char* chip;
        bool busy;
        bool folder;
        const char* problem;
        const char* tooltip;
    } expected[] = {
        {"今日 09:00", "01:05・3.0 MB", "•••", true, true, nullptr,  // being uploaded
         "2026/03/14 09:00:00\nこのPCのコピーは端末の原本と照合済みです。"},
        {"今日 10:00", "01:05・3.0 MB", "•••", true, true, nullptr, "2026/03/14 10:00:00"},
        {"今日 11:00", "01:05・3.0 MB", "取り込みエラー", false, true, "d3", "2026/03/14 11:00:00"},
        {"今日 12:00", "01:05・3.0 MB", "承認待ち", false, true, nullptr, "2026/03/14 12:00:00"},
        {"日時を確認できません", "回収済み・取込対象外", "回収済み", false, false, "rec-b",
         "回収済み・取込対象外\n回収"},
        {"日時を確認できません", "処理中", "•••", true, false, nullptr, ""},
        {"日時を確認できません", "端末から自動削除できませんでした", "削除未完了", false, false, "rec-c",
         "端末から自動削除できませんでした\nDriveへの保存は完了しています。端末を接続すると原本の自動削除を再"
         "試行します。"},
        {"日時を確認できません", "確認できます", "取り込みエラー", false, false, "rec-d", "確認できます"},
        {"日時を確認できません", "診断確認が必要", "要確認", false, false, "rec-e", "診断確認が必要\n診断"},
    };
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].title, expected[i].title);
        EXPECT_EQ(rows[i].detail, expected[i].detail);
        EXPECT_EQ(rows[i].chip, expected[i].chip);
        EXPECT_EQ(rows[i].busy, expected[i].busy);
        EXPECT_EQ(rows[i].folder.has_value(), expected[i].folder);
        EXPECT_EQ(rows[i].problem_name.value_or(""), expected[i].problem ? expected[i].problem : "");
        EXPECT_EQ(rows[i].tooltip, expected[i].tooltip);
    }
    EXPECT_EQ(recording_name(records[3], sources), "src4");
    EXPECT_EQ(recording_name(record("u9", ""), sources), "u9");
}

// A problem card carries its state and its reason in full (the card wraps them); the tip says the same.
TEST(ComposeRows, ProblemChipsReasonsAndTooltipsPerState) {
    struct Case {
        ClipState state;
        const char* chip;
        const char* reason;
        const char* tooltip;
    } cases[] = {
        {ClipState::incomplete, "保存未完了", "端末上で録画の保存が完了していません。端末から削除できます。",
         "端末の保存未完了\n端末上で録画の保存が完了していません。端末から削除できます。"},
        {ClipState::rejected, "回収済み", "E", "回収済み・取込対象外\nE"},
        {ClipState::recovery_pending, "回収待ち", "E", "読めるファイルの回収待ち\nE"},
        {ClipState::manual_review, "要確認", "E", "診断確認が必要\nE"},
        {ClipState::error, "取り込みエラー", "E", "取り込みエラー\nE"},
        {ClipState::discovering, "•••", "", "E"},  // work in progress says only 処理中
        {ClipState::deleting, "•••", "", "E"},
    };
    for (const Case& c : cases) {
        ProgressStates states;
        states.set(progress("20260314_081500", c.state, "E"));
        const ListSources sources{{}, states, {}, {}, {}, std::nullopt};
        const auto rows = compose_rows(sources, date(2026, 3, 14));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].chip, c.chip) << state_name(c.state);
        EXPECT_EQ(rows[0].tooltip, c.tooltip) << state_name(c.state);
        EXPECT_EQ(rows[0].reason, c.reason) << state_name(c.state);
        EXPECT_EQ(rows[0].title, "今日 08:15");
        EXPECT_FALSE(rows[0].verified);
    }
}

// The metadata measures a recording from its first frame to its last; the player shows the file's length,
// one frame longer. The list must say what the player will say.
TEST(ComposeRows, TheListedLengthIsThePlayersLength) {
    struct Case {
        std::int64_t metadata_ms;  // first to last frame, as the device writes it
        std::int64_t file_ms;      // what the player reports for the same file
        const char* shown;
    } cases[] = {
        {2967, 3000, "00:03"},  // a 3 s clip at 30 frames a second
        {59967, 60000, "01:00"},   {3599967, 3600000, "1:00:00"},
        {307000, 307033, "05:07"}, {5000, 5040, "00:05"},  // an E2 recording at 25 frames a second
        {0, 33, "00:00"},
    };
    for (const Case& c : cases) {
        Recording r = record("u1", "2026/03/14 09:00:00");
        r.duration_ms = c.metadata_ms;
        const std::vector<Recording> records = {r};
        ProgressStates states;
        const ListSources sources{records, states, {}, {}, {}, std::nullopt};
        const auto rows = compose_rows(sources, date(2026, 3, 14));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].detail.substr(0, rows[0].detail.find("・")), c.shown) << c.metadata_ms;
        EXPECT_EQ(length_text(c.file_ms), c.shown) << c.file_ms;
    }
}

// Two recordings of the same minute are told apart by their title or note and their size; a copy verified
// against the device carries the mark, one that is blocked or failed does not.
TEST(ComposeRows, LibraryRowsCarryCaptionSizeAndTheVerifiedMark) {
    std::vector<Recording> records = {
        record("u1", "2026/03/14 09:00:00"), record("u2", "2026/03/14 09:00:30"),
        record("u3", "2026/03/14 09:00:40"), record("u4", "2026/03/14 09:00:50")};
    records[0].caption = "朝の点検";
    records[0].size_bytes = 256ULL << 20;
    records[1].size_bytes = 1536;
    records[2].size_bytes = 3ULL << 30;
    ProgressStates states;
    states.set(progress("d1", ClipState::ready));
    states.set(progress("d2", ClipState::ready));
    states.set(progress("d3", ClipState::ready));
    states.set(progress("d4", ClipState::error, "壊れています"));
    const std::map<std::string, std::string> names = {{"u1", "d1"}, {"u2", "d2"}, {"u3", "d3"}, {"u4", "d4"}};
    const std::set<std::string> blocked = {"d3"};
    const ListSources sources{records, states, names, {}, blocked, std::nullopt};
    const auto rows = compose_rows(sources, date(2026, 3, 14));
    ASSERT_EQ(rows.size(), 4u);
    const struct {
        const char* caption;
        const char* detail;
        bool verified;
    } expected[] = {
        {"朝の点検", "01:05・256.0 MB", true},
        {"", "01:05・1.5 KB", true},
        {"", "01:05・3.00 GB", false},  // blocked
        {"", "01:05・3.0 MB", false},   // its import ended in an error
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].caption, expected[i].caption);
        EXPECT_EQ(rows[i].detail, expected[i].detail);
        EXPECT_EQ(rows[i].verified, expected[i].verified);
        EXPECT_EQ(rows[i].tooltip.find(VERIFIED_TIP) != std::string::npos, expected[i].verified);
    }
    EXPECT_EQ(rows[0].tooltip, std::string("2026/03/14 09:00:00\n朝の点検\n") + VERIFIED_TIP);
}

// Queued recordings show their place in the queue: a waiting one can still be selected (watched, taken
// back); the running one cannot; a finished one, whose PC copy is gone, is still listed as done.
TEST(ComposeRows, QueuedRecordingsShowTheirQueueState) {
    const std::vector<Recording> records = {record("u1", "2026/03/14 09:00:00"),
                                            record("u2", "2026/03/14 10:00:00"),
                                            record("u3", "2026/03/14 11:00:00")};
    ProgressStates states;
    states.set(progress("d3", ClipState::importing));  // an import at work on it shows the dots still
    states.set(progress("saved", ClipState::drive_saved));
    const std::map<std::string, std::string> names = {{"u3", "d3"}};
    std::vector<std::pair<std::string, QueueRow>> queued = {
        {"u0", {"完了", true, "2026/03/14 08:00:00", "0:00:09"}},
        {"u1", {"アップロード中 42%", true, "2026/03/14 09:00:00", "0:01:05"}},
        {"u2", {"待機中", false, "2026/03/14 10:00:00", "0:01:05"}},
        {"u3", {"待機中", false, "2026/03/14 11:00:00", "0:01:05"}},
    };
    const ListSources sources{records, states, names, {}, {}, std::nullopt, queued};
    const auto rows = compose_rows(sources, date(2026, 3, 14));
    ASSERT_EQ(rows.size(), 4u);
    const struct {
        const char* title;
        const char* chip;
        bool busy, locked;
    } expected[] = {
        {"今日 09:00", "アップロード中 42%", false, true},
        {"今日 10:00", "待機中", false, false},
        {"今日 11:00", "•••", true, false},
        {"今日 08:00", "完了", false, true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].title, expected[i].title);
        EXPECT_EQ(rows[i].chip, expected[i].chip);
        EXPECT_EQ(rows[i].busy, expected[i].busy);
        EXPECT_EQ(rows[i].locked, expected[i].locked);
    }
    EXPECT_EQ(rows[3].detail, "Driveに保存済み");
    EXPECT_FALSE(rows[3].folder.has_value());
}

TEST(ComposeRows, AConfirmedDiscardShowsOnItsRow) {
    const std::vector<Recording> records = {record("u1", "2026/03/14 09:00:00"),
                                            record("u2", "2026/03/14 10:00:00")};
    ProgressStates states;
    states.set(progress("d1", ClipState::ready));
    states.set(progress("d2", ClipState::importing));  // an import at work on it keeps its dots
    states.set(progress("20260314_001500", ClipState::rejected, "壊れています"));
    const std::map<std::string, std::string> names = {{"u1", "d1"}, {"u2", "d2"}};
    struct Case {
        const char* key;
        bool started;
        std::size_t row;
        const char* chip;
        const char* tip_line;
    } cases[] = {
        {"u1", false, 0, "削除待ち", "実行中の作業が終わり次第、端末とPCから削除します。"},
        {"u1", true, 0, "削除中", "端末とPCから削除しています。"},
        {"20260314_001500", false, 2, "削除待ち", "実行中の作業が終わり次第、端末とPCから削除します。"},
        {"u2", false, 1, "•••", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.started ? " started" : " waiting"));
        const ListSources sources{records, states,       names, {},
                                  {},      std::nullopt, {},    DiscardRow{c.key, c.started}};
        const auto rows = compose_rows(sources, date(2026, 3, 14));
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[c.row].chip, c.chip);
        if (c.tip_line) {
            EXPECT_NE(rows[c.row].tooltip.find(c.tip_line), std::string::npos) << rows[c.row].tooltip;
            // Still selectable: the selection stays on the row while the discard waits.
            EXPECT_FALSE(rows[c.row].busy || rows[c.row].locked);
        }
        // No other row says so.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i == c.row) continue;
            EXPECT_NE(rows[i].chip, "削除待ち");
            EXPECT_NE(rows[i].chip, "削除中");
        }
    }
}

}  // namespace
}  // namespace merovane
