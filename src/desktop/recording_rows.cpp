/*
 * Turns the window's observations into the rows of the recording list and words their time labels.
 * compose_rows makes three passes: library recordings, then progress entries whose name the first
 * pass did not use, then finished queue entries without a library recording. In the first two,
 * mark_discard runs last because it depends on the final busy flag and extends the tip. Time
 * labels meet in recording_time_label: a device name is parsed as UTC, converted to local time and
 * written in the text form that function reads. ProgressStates supplies the latest record of a
 * name and the order of arrival.
 */
#include "desktop/recording_rows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/local_time.h"

namespace merovane {

namespace {

// A calendar time that does not carry its zone: device_name_time fills it in UTC, local_of_utc
// returns it in local time. Parsing limits a field only by its number of digits, so valid must
// pass before the date goes to days_of.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads exactly `count` digits from `at`. A text that is too short, or a sign or space among the
// digits, gives false and leaves `out` as it was. Callers ask for at most four digits, so the
// value cannot overflow.
bool digits(const std::string& text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

// The calendar check knows month lengths and leap years, so 2025/02/29 fails, and so does a leap
// second written as 60.
bool valid(const Fields& f) {
    using namespace std::chrono;
    const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                              day{static_cast<unsigned>(f.day)}};
    return date.ok() && f.hour < 24 && f.minute < 60 && f.second < 60;
}

std::chrono::sys_days days_of(int y, int m, int d) {
    using namespace std::chrono;
    return sys_days{year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}};
}

std::string two(int value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

// Must stay the 19-character form that recording_time_label parses. If the two drifted apart,
// problem rows would show this raw text instead of a label such as "今日 09:05".
std::string created_form(const Fields& f) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return buffer;
}

// A confirmed discard's chip and the line its tip adds, when `key` is the row it is about; work of an import
// on it keeps showing the dots.
void mark_discard(ListRow& row, const std::optional<DiscardRow>& discard, const std::string& key) {
    // In compose_rows this test comes after the queue step, which clears the busy flag of a queued
    // row without import work; such a row therefore does take the discard chip.
    if (!discard || discard->key != key || row.busy) return;
    row.chip = discard->started ? DISCARDING_CHIP : DISCARD_WAITING_CHIP;
    const std::string line = discard->started ? "端末とPCから削除しています。"
                                              : "実行中の作業が終わり次第、端末とPCから削除します。";
    row.tooltip = row.tooltip.empty() ? line : row.tooltip + "\n" + line;
}

std::tm local_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Without a local time this is a zeroed tm, which reads as the year 1900, so present-day
    // recordings get the full form with the year.
    return platform::local_time(seconds).value_or(std::tm{});
}

// The local time of a UTC calendar time.
std::optional<Fields> local_of_utc(const Fields& f) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(days_of(f.year, f.month, f.day).time_since_epoch())
            .count() +
        f.hour * 3600 + f.minute * 60 + f.second;
    const auto local = platform::local_time(seconds);
    if (!local) return std::nullopt;
    // std::tm counts years from 1900 and months from 0, while Fields holds them as written.
    return Fields{local->tm_year + 1900, local->tm_mon + 1, local->tm_mday,
                  local->tm_hour,        local->tm_min,     local->tm_sec};
}

// "rec-YYYYMMDDTHHMMSS.{1-6 digits}Z" or "YYYYMMDD_HHMMSS", both UTC (the PC sets an E2's clock in UTC, so
// its folder names are UTC too); they come back in local time, like every other time the window shows.
std::optional<Fields> device_name_time(const std::string& name) {
    Fields f;
    // `at` is where the year starts. A mismatch can leave f half filled, which does no harm
    // because f is used only after a call that returned true, when all six fields have been set.
    const auto stamp = [&](std::size_t at, char separator) {
        return digits(name, at, 4, f.year) && digits(name, at + 4, 2, f.month) &&
               digits(name, at + 6, 2, f.day) && name.size() > at + 8 && name[at + 8] == separator &&
               digits(name, at + 9, 2, f.hour) && digits(name, at + 11, 2, f.minute) &&
               digits(name, at + 13, 2, f.second);
    };
    // With the stamp at 4, the separator falls at 12, the seconds end at 18 and the dot stands at
    // 19. The least length of 22 leaves room for one fraction digit and the Z, and is tested
    // before name[19] is read.
    if (name.rfind("rec-", 0) == 0 && stamp(4, 'T') && name.size() >= 22 && name[19] == '.' &&
        name.back() == 'Z') {
        // The 21 characters are the 20 up to and including the dot, plus the Z: a name of 27
        // characters has 6 fraction digits. The fraction is checked but does not enter the time.
        const std::size_t fraction = name.size() - 21;
        if (fraction < 1 || fraction > 6) return std::nullopt;
        for (std::size_t i = 20; i < name.size() - 1; ++i) {
            if (name[i] < '0' || name[i] > '9') return std::nullopt;
        }
        if (!valid(f) || f.year < 2020) return std::nullopt;
        return local_of_utc(f);
    }
    if (name.size() == 15 && stamp(0, '_')) {
        if (!valid(f) || f.year < 2020) return std::nullopt;
        return local_of_utc(f);
    }
    return std::nullopt;
}

}  // namespace

std::string progress_label(ClipState state) {
    switch (state) {
        case ClipState::discovering:
            return "端末を確認中";
        case ClipState::importing:
            return "確認用にコピー中";
        case ClipState::verifying:
            return "端末と確認用データを照合中";
        case ClipState::ready:
            return "確認できます";
        case ClipState::drive_saved:
            return "Driveに保存済み";
        case ClipState::deleting:
            return "端末から削除中";
        case ClipState::cleanup_pending:
            return "端末から自動削除できませんでした";
        case ClipState::local_cleanup_pending:
            return "PCのコピー削除待ち";
        case ClipState::incomplete:
            return "端末の保存未完了";
        case ClipState::rejected:
            return "回収済み・取込対象外";
        case ClipState::recovery_pending:
            return "読めるファイルの回収待ち";
        case ClipState::manual_review:
            return "診断確認が必要";
        case ClipState::error:
            return "取り込みエラー";
    }
    // Reached only by a value that has no case above.
    return NO_PROGRESS_LABEL;
}

bool selectable_state(ClipState state) {
    switch (state) {
        case ClipState::error:
        case ClipState::ready:
        case ClipState::rejected:
        case ClipState::incomplete:
        case ClipState::manual_review:
        case ClipState::cleanup_pending:
        case ClipState::recovery_pending:
            return true;
        // A state not listed above counts as work in progress, so a new state shows the busy dots
        // and gets no problem_name until it is added here.
        default:
            return false;
    }
}

bool problem_state(ClipState state) {
    return selectable_state(state) && state != ClipState::ready;
}

std::string recording_time_label(const std::string& created_text, const std::tm& now) {
    Fields f;
    const std::string& t = created_text;
    // The length is tested first, so the fixed positions that follow are within the text.
    const bool parsed = t.size() == 19 && digits(t, 0, 4, f.year) && t[4] == '/' &&
                        digits(t, 5, 2, f.month) && t[7] == '/' && digits(t, 8, 2, f.day) && t[10] == ' ' &&
                        digits(t, 11, 2, f.hour) && t[13] == ':' && digits(t, 14, 2, f.minute) &&
                        t[16] == ':' && digits(t, 17, 2, f.second) && valid(f);
    if (!parsed) return created_text;
    const int now_year = now.tm_year + 1900;
    // Counts calendar days, not spans of 24 hours: at 00:01 a recording of 23:59 is already "昨日".
    // On 2026/01/01 a recording of 2025/12/30 gives 2 and becomes "一昨日" despite the change of
    // year. A future date gives a negative count and falls through to the dated forms.
    const auto back =
        (days_of(now_year, now.tm_mon + 1, now.tm_mday) - days_of(f.year, f.month, f.day)).count();
    std::string prefix;
    if (back == 0) {
        prefix = "今日";
    } else if (back == 1) {
        prefix = "昨日";
    } else if (back == 2) {
        prefix = "一昨日";
    } else if (f.year == now_year) {
        prefix = two(f.month) + "/" + two(f.day);
    } else {
        prefix = std::to_string(f.year) + "/" + two(f.month) + "/" + two(f.day);
    }
    return prefix + " " + two(f.hour) + ":" + two(f.minute);
}

std::string recording_time_label(const std::string& created_text) {
    return recording_time_label(created_text, local_now());
}

std::string problem_time_label(const std::string& name, const std::tm& now) {
    const auto time = device_name_time(name);
    if (!time) return UNKNOWN_TIME_LABEL;
    return recording_time_label(created_form(*time), now);
}

std::string problem_time_label(const std::string& name) {
    return problem_time_label(name, local_now());
}

void ProgressStates::set(const ClipProgress& progress) {
    // A known name gets its record replaced but keeps its place in order_, so a row does not jump
    // when its state changes. A name erased and set again goes to the end.
    auto [it, inserted] = by_name_.insert_or_assign(progress.name, progress);
    if (inserted) order_.push_back(progress.name);
}

void ProgressStates::erase(const std::string& name) {
    if (by_name_.erase(name) == 0) return;
    std::erase(order_, name);
}

void ProgressStates::clear() {
    order_.clear();
    by_name_.clear();
}

// The pointer leads into the map: a later set of the same name changes what it shows, and erasing
// that name or clearing ends its validity.
const ClipProgress* ProgressStates::find(const std::string& name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
}

// compose_rows looks this name up in progress and blocked_names and then enters it in `shown`. A
// different choice here could part a recording from its progress and list it twice.
std::string recording_name(const Recording& record, const ListSources& sources) {
    if (auto it = sources.recording_names.find(record.unit_id); it != sources.recording_names.end()) {
        return it->second;
    }
    if (auto it = sources.source_names.find(record.unit_id); it != sources.source_names.end())
        return it->second;
    return record.unit_id;
}

std::vector<ListRow> compose_rows(const ListSources& sources, const std::tm& now) {
    std::vector<ListRow> rows;
    rows.reserve(sources.records.size() + sources.progress.order().size());
    std::set<std::string> shown;
    for (const Recording& record : sources.records) {
        const std::string name = recording_name(record, sources);
        const ClipProgress* progress = sources.progress.find(name);
        ListRow row;
        // Busy has two sources, import work on the device recording and the running upload. The
        // queue step below may take it back for the upload, but not for the import work.
        row.busy = (progress && !selectable_state(progress->state)) ||
                   (sources.uploading_unit_id && *sources.uploading_unit_id == record.unit_id);
        row.title = recording_time_label(record.created_text, now);
        row.detail = length_text(record.duration_ms) + "・" + size_text(record.size_bytes);
        row.caption = record.caption;
        row.folder = record.path;
        const bool blocked = sources.blocked_names.count(name) > 0;
        row.verified = progress && progress->state == ClipState::ready && !blocked;
        row.tooltip = record.created_text;
        if (!row.caption.empty()) row.tooltip += "\n" + row.caption;
        if (row.verified) row.tooltip += std::string("\n") + VERIFIED_TIP;
        // The dots win over a block, yet problem_name is set for a blocked recording whichever
        // chip it shows.
        row.chip = row.busy ? BUSY_CHIP : blocked ? "取り込みエラー" : "承認待ち";
        if (blocked) row.problem_name = name;
        // A queued recording shows its place in the queue; only work of an import on it shows the dots.
        for (const auto& [unit_id, queued] : sources.queued) {
            // Import work keeps its dots even when the recording is queued.
            if (unit_id != record.unit_id || (progress && !selectable_state(progress->state))) continue;
            row.busy = false;
            row.chip = queued.chip;
            row.locked = queued.locked;
        }
        mark_discard(row, sources.discard, record.unit_id);
        // Keeps the second pass from listing the same device recording again.
        shown.insert(name);
        rows.push_back(std::move(row));
    }
    for (const std::string& name : sources.progress.order()) {
        if (shown.count(name)) continue;
        // The lookup cannot fail, since ProgressStates adds and removes a name in order_ and its
        // map together.
        const ClipProgress& progress = *sources.progress.find(name);
        if (progress.state == ClipState::drive_saved || progress.state == ClipState::local_cleanup_pending) {
            continue;
        }
        ListRow row;
        row.busy = !selectable_state(progress.state);
        row.title = problem_time_label(name, now);
        row.detail = row.busy ? "処理中" : progress_label(progress.state);
        if (row.busy) {
            row.chip = BUSY_CHIP;
        } else {
            switch (progress.state) {
                case ClipState::incomplete:
                    row.chip = "保存未完了";
                    break;
                case ClipState::rejected:
                    row.chip = "回収済み";
                    break;
                case ClipState::recovery_pending:
                    row.chip = "回収待ち";
                    break;
                case ClipState::manual_review:
                    row.chip = "要確認";
                    break;
                case ClipState::cleanup_pending:
                    row.chip = "削除未完了";
                    break;
                default:
                    row.chip = "取り込みエラー";
                    break;
            }
            row.problem_name = name;
        }
        if (progress.state == ClipState::incomplete) {
            row.reason = "端末上で録画の保存が完了していません。端末から削除できます。";
        } else if (progress.state == ClipState::cleanup_pending) {
            row.reason = "Driveへの保存は完了しています。端末を接続すると原本の自動削除を再試行します。";
        } else {
            row.reason = progress.error;
        }
        // The card wraps the state and the reason in full; the tip says the same for a person who hovers.
        row.tooltip = row.reason;
        // The tip has already taken the text, so a busy row still tells it on hover while its card
        // stays short.
        if (row.busy) row.reason.clear();
        if (!row.busy) row.tooltip = row.tooltip.empty() ? row.detail : row.detail + "\n" + row.tooltip;
        mark_discard(row, sources.discard, name);
        rows.push_back(std::move(row));
    }
    for (const auto& [unit_id, queued] : sources.queued) {
        // The chip text itself is the test for a finished entry, so whatever fills the queue must
        // use this same constant.
        if (queued.chip != QUEUE_DONE_CHIP) continue;
        // A finished recording still in the library already got its row, with this chip, in the
        // first pass.
        const bool listed = std::any_of(sources.records.begin(), sources.records.end(),
                                        [&](const Recording& r) { return r.unit_id == unit_id; });
        if (listed) continue;
        ListRow row;
        row.title = recording_time_label(queued.created_text, now);
        row.detail = progress_label(ClipState::drive_saved);
        row.chip = queued.chip;
        row.locked = true;
        row.tooltip = queued.created_text;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace merovane
