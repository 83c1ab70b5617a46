/*
 * Checks how unit ids are made from a site and a recording date, how the site is read back out of
 * one, and how ensure_unit_id compares that site with the configured one. Creation is checked part
 * by part: the time against fixed texts, the suffix by statistics over many ids. The last test
 * replaces the device with a bridge that returns canned metadata.
 */
#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <cstdlib>
#include <ctime>
#include <set>

#include "core/clip_import.h"
#include "core/errors.h"
#include "core/recording.h"

namespace merovane {
namespace {

// Counts from the end because the site varies in length and may contain "_". For
// unit_local_20260910T185832079Z_ABCDEFGH, 39 characters, the start is 39 - 9 - 19 = 11. The id
// must have at least 28 characters.
std::string time_part(const std::string& unit_id) {
    // unit_{site}_{time}_{suffix}: the time part is the 19 characters before the final "_" and suffix.
    return unit_id.substr(unit_id.size() - 9 - 19, 19);
}

TEST(CreateUnitId, TimePartIsUtcToTheMillisecond) {
    // POSIX reverses the sign, so JST-9 is nine hours ahead of UTC. With a zone other than UTC, a
    // local time mistaken for UTC shows up as a wrong result.
    testing::ScopedEnv zone("TZ", "JST-9");  // a POSIX TZ string: no tz database needed
    // Digits past the millisecond are cut, not rounded: .0799999999 stays 079. An offset is
    // subtracted, so 18:58 at -0130 becomes 20:28. Conversion can change the date: midnight on
    // 2024-03-01 at +09:00 is 15:00 on 29 February.
    const std::pair<Json, const char*> cases[] = {
        {"2026-09-10T18:58:32.079Z", "20260910T185832079Z"},
        {"2026-09-10T20:58:32.0799+02:00", "20260910T185832079Z"},
        {"2026-09-10T18:58:32.0799999999Z", "20260910T185832079Z"},
        {"2026-09-10T18:58:32Z", "20260910T185832000Z"},
        {"20260910T185832.079Z", "20260910T185832079Z"},
        {"2026-09-10 18:58Z", "20260910T185800000Z"},
        {"2026-09-10T18:58:32.079-0130", "20260910T202832079Z"},
        {"2026-09-10T03:58:32.079", "20260909T185832079Z"},  // local time (UTC+9)
        {"2026-09-10", "20260909T150000000Z"},               // date alone: local midnight
        {"2024-03-01T00:00:00.5+09:00", "20240229T150000500Z"},
    };
    for (const auto& [created_at, expected] : cases) {
        std::string unit = create_unit_id("local", created_at);
        EXPECT_EQ(time_part(unit), expected) << created_at;
        EXPECT_TRUE(is_unit_id(unit)) << unit;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(unit.rfind("unit_local_" + std::string(expected) + "_", 0), 0u) << unit;
    }
}

TEST(CreateUnitId, RefusesBadSiteBeforeDateAndBadDates) {
    const char* site_message = "事業所の設定に誤りがあります。管理者に確認してください。";
    const char* date_message = "録画日時を読み込めません。管理者に確認してください。";
    for (const char* site : {"Local", "-site", "", "a b"}) {
        try {
            // The date is bad as well, so getting the site message proves that the site is checked
            // first.
            create_unit_id(site, "yesterday");
            ADD_FAILURE() << site;
        } catch (const ImportFailure& error) {
            EXPECT_STREQ(error.what(), site_message) << site;
        }
    }
    // 0001-01-01T00:00:00+01:00 is well-formed, but in UTC it falls before year 1. Hour 24, a
    // fraction without digits and values that are not text are refused with the same message.
    const Json bad_dates[] = {nullptr,
                              "yesterday",
                              "",
                              "2026-02-30T00:00:00Z",
                              "2026-09-10T24:00:00Z",
                              "2026-09-10T18:58:32.Z",
                              "2026-09-10T18:58:32+25:00",
                              true,
                              1.5,
                              "0000-01-01T00:00:00Z",
                              "0001-01-01T00:00:00+01:00",
                              "2026-09-10X18:58"};
    for (const auto& date : bad_dates) {
        try {
            create_unit_id("local", date);
            ADD_FAILURE() << date.dump();
        } catch (const ImportFailure& error) {
            EXPECT_STREQ(error.what(), date_message) << date.dump();
        }
    }
}

TEST(CreateUnitId, SuffixIsRandomFromTheAlphabet) {
    // Crockford's base-32 alphabet written out here, not taken from the program: no I, L, O or U.
    constexpr std::string_view CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::set<std::string> suffixes;
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        // Site and time are the same on each round, so only the suffix can make the ids differ.
        std::string unit = create_unit_id("site-1", "2026-09-10T18:58:32.079Z");
        std::string suffix = unit.substr(unit.size() - 8);
        suffixes.insert(suffix);
        for (char c : suffix) {
            EXPECT_NE(CROCKFORD.find(c), std::string_view::npos) << c;
            seen.insert(c);
        }
    }
    // Eight characters out of 32 give 2^40 suffixes, about 1.1 * 10^12, so a repeat among 200 has
    // a chance of roughly one in fifty million.
    EXPECT_EQ(suffixes.size(), 200u);
    EXPECT_EQ(seen.size(), CROCKFORD.size());  // 1600 draws reach all 32 characters
}

TEST(UnitIdSite, IsTheWholeSitePartSoALongerSiteNeverMatchesAShorterOne) {
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"unit_local_20260910T185832079Z_ABCDEFGH", "local"},
        {"unit_local_tokyo_20260910T185832079Z_ABCDEFGH", "local_tokyo"},
        {"unit_a_b_c_20260910T185832079Z_ABCDEFGH", "a_b_c"},
        {"unit_local_20260910T185832079Z_ABCDEFG", std::nullopt},
        {"unit_local_tokyo", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [unit, site] : cases) EXPECT_EQ(unit_id_site(unit), site) << unit;
}

// A device whose metadata names another site's unit id: the import must refuse it before writing anything,
// even when that site's name begins with this one's.
class MetadataOnlyBridge : public AdbBridge {
  public:
    std::string metadata_text;
    int calls = 0;
    // Ignores the command and returns the same text for each call; the counter shows how many
    // commands were sent.
    std::string run(const std::vector<std::string>&, std::chrono::seconds) override {
        ++calls;
        return metadata_text;
    }
    const CancelEvent* cancel_event() const override { return nullptr; }
    void set_cancel_event(const CancelEvent*) override {}
};

TEST(EnsureUnitId, AnotherSitesUnitIdIsRefusedEvenWhenItsNameStartsWithThisSite) {
    MetadataOnlyBridge bridge;
    bridge.metadata_text =
        R"({"schema":"merovane.darida.raw.v1","created_at":"2026-09-10T18:58:32.079Z",)"
        R"("unit_id":"unit_local_tokyo_20260910T185832079Z_ABCDEFGH","site_id":"local_tokyo",)"
        R"("files":["rgb.mp4","frames.jsonl","imu.jsonl","metadata.json"]})";
    try {
        ensure_unit_id(bridge, "/sdcard/rec", "local");
        // FAIL leaves the test at once, so the checks below run only after a refusal.
        FAIL() << "accepted another site's recording";
    } catch (const ImportFailure& error) {
        EXPECT_STREQ(error.what(), "録画識別子と事業所の設定が一致しません。管理者に確認してください。");
    }
    EXPECT_EQ(bridge.calls, 1);  // read once, nothing written
    // The same metadata is accepted for the matching site, so the refusal above came from the site
    // and not from the text.
    EXPECT_EQ(ensure_unit_id(bridge, "/sdcard/rec", "local_tokyo")["unit_id"],
              "unit_local_tokyo_20260910T185832079Z_ABCDEFGH");
}

}  // namespace
}  // namespace merovane
