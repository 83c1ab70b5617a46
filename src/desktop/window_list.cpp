// The window's recording list: rebuilds from the window's observations, selection queries, navigation and the
// busy-dot animation.
#include <QScrollBar>

#include <algorithm>

#include "core/json_text.h"
#include "desktop/import_window.h"

namespace merovane {

namespace {

// Going through UTF-16 keeps Japanese folder names intact whatever the narrow encoding is.
std::filesystem::path path_of(const QVariant& value) {
    return std::filesystem::path(value.toString().toStdU16String());
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    localtime_r(&now, &fields);
    return fields;
}

}  // namespace

// Gathers what row building and name lookup need into one snapshot. selected_recording() takes it
// too, so a selected folder resolves to its name from the same data as the rows.
ListSources ImportWindow::list_sources() const {
    // Device source names are kept beside the sources, so the list never needs the sync types.
    std::map<std::string, std::string> source_names;
    for (const auto& [unit_id, entry] : device_sources) source_names.emplace(unit_id, entry.name);
    std::optional<std::string> uploading;
    // An approval may overlap a running upload; its id then wins here, and queued items reach the
    // rows through queue_rows().
    if (approval_record) {
        uploading = approval_record->unit_id;
    } else if (upload_running && upload_record) {
        uploading = upload_record->unit_id;
    }
    // The row of a confirmed discard tells that it waits or runs, not only the notice.
    std::optional<DiscardRow> discard;
    // A waiting discard wins over a running one, and the last DiscardRow value is true only when
    // none is waiting. A problem row has no recording, so its device name stands in for the unit
    // id.
    const auto& item = pending_discard ? pending_discard : running_discard;
    if (item) {
        const auto* recording = std::get_if<Recording>(&*item);
        discard = DiscardRow{recording ? recording->unit_id : std::get<ClipProgress>(*item).name,
                             !pending_discard.has_value()};
    }
    return ListSources{records,       progress_states,      recording_names, std::move(source_names),
                       blocked_names, std::move(uploading), queue_rows(),    std::move(discard)};
}

// With rescan the recordings are read again from the folders named in progress_states; without it
// all_records is reused. After progress_states is cleared a rescan would empty the list, which is
// why import_finished() passes false once it has restored rows.
void ImportWindow::refresh_recordings(bool rescan) {
    // Read before records and rows are replaced, because both queries start from the list's
    // current item.
    const auto kept_recording = selected_recording();
    const auto kept_problem = selected_problem();
    const int scroll = recording_list->verticalScrollBar()->value();

    if (rescan) {
        all_records.clear();
        for (const std::string& name : progress_states.order()) {
            const ClipProgress& entry = *progress_states.find(name);
            if (!entry.path || (entry.state != ClipState::ready && entry.state != ClipState::error)) continue;
            try {
                // A folder that cannot be read is left out and the others are still listed.
                all_records.push_back(read_recording(*entry.path));
            } catch (const ImportFailure&) {
            } catch (const std::filesystem::filesystem_error&) {
            } catch (const json_text::ParseError&) {
            } catch (const std::invalid_argument&) {
            } catch (const std::out_of_range&) {
            }
        }
        // The unit id breaks ties, so recordings with equal sort keys keep the same order on every
        // rebuild.
        std::sort(all_records.begin(), all_records.end(), [](const Recording& a, const Recording& b) {
            return std::tie(a.sort_key, a.unit_id) < std::tie(b.sort_key, b.unit_id);
        });
    }
    records = all_records;
    const std::vector<ListRow> rows = compose_rows(list_sources(), local_now());

    // Blocked so that no selection signal leaves the list while it is half rebuilt;
    // selection_changed() runs once at the end instead.
    const bool blocked = recording_list->blockSignals(true);
    recording_list->set_rows(rows);
    int current = -1;
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        if ((kept_recording && rows[row].folder == kept_recording->path) ||
            (kept_problem && rows[row].problem_name == kept_problem->name)) {
            current = row;
        }
    }
    // When the kept row is gone, the first row neither busy nor locked is taken: after a busy row
    // 0 and a locked row 1, row 2. If there is none, -1 leaves nothing selected.
    if (current < 0) {
        for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
            if (!rows[row].busy && !rows[row].locked) {
                current = row;
                break;
            }
        }
    }
    recording_list->setCurrentRow(current);
    // Set after the current row, since selecting a row can scroll the list.
    recording_list->verticalScrollBar()->setValue(scroll);
    recording_list->blockSignals(blocked);

    const bool any_busy = std::any_of(rows.begin(), rows.end(), [](const ListRow& r) { return r.busy; });
    if (any_busy && !loading_timer->isActive()) loading_timer->start();
    if (!any_busy) loading_timer->stop();
    // The number waits for a Drive check that ended without error.
    count_label->setText(drive_synced ? QString("撮影データ %1 件").arg(rows.size()) : QString("撮影データ"));
    selection_changed();
}

// A recording counts as selected only if its name is not blocked and its progress entry, if any,
// is ready. No entry is accepted too, so rows restored after a failed import stay selectable.
std::optional<Recording> ImportWindow::selected_recording() const {
    if (!recording_list) return std::nullopt;
    const QListWidgetItem* item = recording_list->currentItem();
    if (!item) return std::nullopt;
    const QVariant path = item->data(PATH_ROLE);
    if (!path.isValid() || path.toString().isEmpty()) return std::nullopt;
    const std::filesystem::path folder = path_of(path);
    const ListSources sources = list_sources();
    for (const Recording& record : records) {
        if (record.path != folder) continue;
        const std::string name = recording_name(record, sources);
        if (blocked_names.count(name)) continue;
        const ClipProgress* entry = progress_states.find(name);
        if (!entry || entry->state == ClipState::ready) return record;
    }
    return std::nullopt;
}

// Returns a copy, so callers such as clip_progress() can change progress_states afterwards and
// still compare with the earlier selection.
std::optional<ClipProgress> ImportWindow::selected_problem() const {
    if (!recording_list) return std::nullopt;
    const QListWidgetItem* item = recording_list->currentItem();
    if (!item) return std::nullopt;
    const QString name = item->data(PROBLEM_NAME_ROLE).toString();
    if (name.isEmpty()) return std::nullopt;
    const ClipProgress* entry = progress_states.find(name.toStdString());
    if (!entry || !problem_state(entry->state)) return std::nullopt;
    return *entry;
}

void ImportWindow::select_relative(int offset) {
    const int row = recording_list->relative_selectable_row(offset);
    // A negative row means there is nowhere to go, and the selection stays.
    if (row >= 0) recording_list->setCurrentRow(row);
}

void ImportWindow::animate_loading() {
    // The phase cycles through 0, 1, 2, giving one to three dots: phase 2 wraps to 0 and shows
    // one.
    loading_phase = (loading_phase + 1) % 3;
    recording_list->set_busy_dots(loading_phase + 1);
}

}  // namespace merovane
