// What the recording list shows, derived from the window's observations without Qt: the row texts of library
// recordings and of device recordings that need attention, their order, which rows are busy, and the time
// labels. The list widget only paints these rows; rebuilding them never touches the disk.
#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clip_progress.h"
#include "desktop/shown_amounts.h"
#include "storage/library.h"

namespace merovane {

inline constexpr const char* NO_PROGRESS_LABEL = "端末の確認待ち";
inline constexpr const char* UNKNOWN_TIME_LABEL = "日時を確認できません";
inline constexpr const char* BUSY_CHIP = "•••";
inline constexpr const char* QUEUE_DONE_CHIP = "完了";
// A recording or problem whose confirmed discard waits for the running work, and one being discarded.
inline constexpr const char* DISCARD_WAITING_CHIP = "削除待ち";
inline constexpr const char* DISCARDING_CHIP = "削除中";

// The label of each progress state; NO_PROGRESS_LABEL for a row without progress.
std::string progress_label(ClipState state);
// Rows in these states can be selected; the others mark work in progress (busy rows).
bool selectable_state(ClipState state);
// States that select as a problem row.
bool problem_state(ClipState state);

// "今日 09:05", "昨日 23:59", "一昨日 …", "03/14 …" (same year) or "2025/12/31 …" for a created_text of the
// form "YYYY/MM/DD HH:MM:SS" compared with the local date `now`; any other text is returned unchanged.
std::string recording_time_label(const std::string& created_text, const std::tm& now);
std::string recording_time_label(const std::string& created_text);
// Label of a device recording name: "rec-YYYYMMDDTHHMMSS.fZ" or "YYYYMMDD_HHMMSS" (an E2 folder, named by
// its clock, which the PC sets in UTC), both UTC converted to local time; UNKNOWN_TIME_LABEL when neither
// parses or the year is before 2020.
std::string problem_time_label(const std::string& name, const std::tm& now);
std::string problem_time_label(const std::string& name);

// Progress records by device recording name, remembering the order in which names first arrived.
class ProgressStates {
  public:
    void set(const ClipProgress& progress);
    void erase(const std::string& name);
    void clear();
    const ClipProgress* find(const std::string& name) const;
    const std::vector<std::string>& order() const { return order_; }
    bool empty() const { return order_.empty(); }

  private:
    std::vector<std::string> order_;
    std::unordered_map<std::string, ClipProgress> by_name_;
};

// A library row's mark and the line its tip adds: the PC copy was compared byte for byte with the device's
// original when it was imported.
inline constexpr const char* VERIFIED_MARK = "照合済み";
inline constexpr const char* VERIFIED_TIP = "このPCのコピーは端末の原本と照合済みです。";

// One card of the list.
struct ListRow {
    std::string title;
    std::string detail;     // library rows: "00:03・48.0 MB"; problem rows: the state
    std::string caption;    // library rows: the recording's title or note, when it has one
    std::string reason;     // problem rows: why, and what can be done; shown on the card in full
    bool verified = false;  // library rows whose PC copy is verified against the device
    std::optional<std::filesystem::path> folder;  // library rows: the recording folder
    std::string chip;
    std::optional<std::string> problem_name;  // rows that select as a problem
    bool busy = false;
    std::string tooltip;
    bool locked = false;  // cannot be selected, and shows its chip rather than the busy dots
};

// A recording of the upload queue as the list shows it: its chip ("待機中", "アップロード中 42%",
// "端末から削除中", "完了"), whether it can still be selected (a waiting approval can be watched and taken
// back), and the times a finished recording, whose PC copy is gone, is still listed with.
struct QueueRow {
    std::string chip;
    bool locked = true;
    std::string created_text;
    std::string duration_text;
};

// The row a confirmed discard is about: a library recording's unit id or a problem's device name, and whether
// the discard runs already or waits for the running upload or import to end.
struct DiscardRow {
    std::string key;
    bool started = false;
};

// Everything a rebuild reads from the window.
struct ListSources {
    const std::vector<Recording>& records;
    const ProgressStates& progress;
    const std::map<std::string, std::string>& recording_names;  // unit id → device name
    std::map<std::string, std::string> source_names;            // unit id → name of its device source
    const std::set<std::string>& blocked_names;
    std::optional<std::string> uploading_unit_id;               // set while an upload runs
    std::vector<std::pair<std::string, QueueRow>> queued = {};  // unit id → row, in approval order
    std::optional<DiscardRow> discard = std::nullopt;
};

// The device name of a library recording: its recorded name, else its device source's name, else the unit id.
std::string recording_name(const Recording& record, const ListSources& sources);

// Library rows in `records` order (a queued recording with its queue chip), then problem and in-progress rows
// in the order their names first arrived, then the queue's finished recordings; names already shown and other
// recordings already saved to Drive are left out. The row of a confirmed discard says so on its chip and tip
// and stays selectable, so the selection does not move while it waits.
std::vector<ListRow> compose_rows(const ListSources& sources, const std::tm& now);

}  // namespace merovane
