/*
 * Keeps approved units in order and lets one at a time through uploading and cleaning. start_next
 * hands out the first waiting entry, the caller reports on it by unit id through set_step, and
 * finish or interrupt_running frees the place for the next. All of this works on items_ without a
 * lock, so calls that change the queue must not overlap with others. Saving keeps only running and
 * waiting entries, and loading rebuilds them through strict checks. check_approved_bytes ties an
 * entry to the files on disk, and stops_every_upload sorts failures by their message.
 */
#include "service/upload_queue.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/recording.h"
#include "platform/fs.h"
#include "service/account.h"
#include "service/approval.h"
#include "service/drive.h"
#include "service/gateway.h"
#include "service/service_call.h"
#include "service/upload_state.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_EVENT_ID_LENGTH = 200;

// "apv_" and letters, digits, '-' or '_': the uploader refuses anything else, and the id is written back to
// the service as it stands.
bool is_event_id(const std::string& text) {
    // The length counts the prefix, so "apv_" alone fails, "apv_x" passes and 200 characters is
    // the longest id.
    if (text.size() <= 4 || text.size() > MAX_EVENT_ID_LENGTH || text.rfind("apv_", 0) != 0) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

// add and from_json share this check, so an entry that add accepted still passes it when the saved
// queue is read back.
bool well_formed(const QueuedApproval& approval) {
    return is_unit_id(approval.unit_id) && is_event_id(approval.approval_event_id) &&
           is_hash(approval.files_sha256);
}

ImportFailure unreadable() {
    return ImportFailure(QUEUE_UNREADABLE_MESSAGE);
}

// Null covers both a missing member and one of another type. The pointer leads into `object` and
// is good only while that stays alive and unchanged.
const std::string* text_member(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

}  // namespace

void UploadQueue::add(QueuedApproval approval) {
    // Both refusals come before any change, so a throw leaves the queue as it was.
    if (!well_formed(approval)) throw std::invalid_argument("malformed approval");
    if (const QueuedApproval* known = find(approval.unit_id)) {
        if (known->step != QueueStep::done) throw std::logic_error("unit already queued");
        // A finished unit may be approved again. Its old entry goes first, because the lookups by
        // unit id expect one entry per unit; `known` dangles from here on.
        std::erase_if(items_, [&](const QueuedApproval& a) { return a.unit_id == approval.unit_id; });
    }
    // Step and percentage are reset whatever the caller passed; `interrupted` is kept as given.
    approval.step = QueueStep::waiting;
    approval.percentage = 0;
    items_.push_back(std::move(approval));
}

bool UploadQueue::take_back(const std::string& unit_id) {
    return drop(unit_id);
}

bool UploadQueue::drop(const std::string& unit_id) {
    const auto it = std::find_if(items_.begin(), items_.end(), [&](const QueuedApproval& a) {
        // The step is part of the search, so a unit that is running or done counts as not found
        // and stays in the queue.
        return a.unit_id == unit_id && a.step == QueueStep::waiting;
    });
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
}

std::optional<QueuedApproval> UploadQueue::start_next() {
    // Cleaning counts as running too, so the next upload waits until the previous unit is finished
    // or interrupted.
    if (running()) return std::nullopt;
    for (QueuedApproval& approval : items_) {
        if (approval.step != QueueStep::waiting) continue;
        approval.step = QueueStep::uploading;
        approval.percentage = 0;
        // The caller gets a copy: later set_step calls change the entry in the queue, not this
        // one.
        return approval;
    }
    return std::nullopt;
}

void UploadQueue::set_step(const std::string& unit_id, QueueStep step, int percentage) {
    for (QueuedApproval& approval : items_) {
        if (approval.unit_id != unit_id) continue;
        // A late report is ignored. If interrupt_running has put the unit back to waiting, a
        // progress of 80 arriving afterwards must not mark it as uploading again.
        if (approval.step != QueueStep::uploading && approval.step != QueueStep::cleaning) return;
        approval.step = step;
        approval.percentage = std::clamp(percentage, 0, 100);
        return;
    }
}

void UploadQueue::finish(const std::string& unit_id, bool done) {
    const auto it = std::find_if(items_.begin(), items_.end(), [&](const QueuedApproval& a) {
        return a.unit_id == unit_id && (a.step == QueueStep::uploading || a.step == QueueStep::cleaning);
    });
    if (it == items_.end()) return;
    // A failed unit leaves the queue altogether and needs a new add to be tried again, while a
    // successful one stays as done until forget_done or a new approval of the same unit.
    if (!done) {
        items_.erase(it);
        return;
    }
    it->step = QueueStep::done;
    it->percentage = 100;
    it->interrupted = false;
}

void UploadQueue::interrupt_running() {
    const auto it = std::find_if(items_.begin(), items_.end(), [](const QueuedApproval& a) {
        return a.step == QueueStep::uploading || a.step == QueueStep::cleaning;
    });
    if (it == items_.end()) return;
    // Copied before the erase, which invalidates `it`.
    QueuedApproval approval = *it;
    items_.erase(it);
    approval.step = QueueStep::waiting;
    approval.percentage = 0;
    approval.interrupted = true;
    // Searched after the erase, so the iterator is fresh. With A done, B uploading and C waiting,
    // the result is A, B, C, and start_next picks B again before C. With nothing waiting, B goes
    // to the end.
    const auto first_waiting = std::find_if(
        items_.begin(), items_.end(), [](const QueuedApproval& a) { return a.step == QueueStep::waiting; });
    items_.insert(first_waiting, std::move(approval));
}

// Matches an entry in any step, done included. The pointer must not be kept across a call that
// adds or removes entries.
const QueuedApproval* UploadQueue::find(const std::string& unit_id) const {
    for (const QueuedApproval& approval : items_) {
        if (approval.unit_id == unit_id) return &approval;
    }
    return nullptr;
}

const QueuedApproval* UploadQueue::running() const {
    for (const QueuedApproval& approval : items_) {
        if (approval.step == QueueStep::uploading || approval.step == QueueStep::cleaning) return &approval;
    }
    return nullptr;
}

std::size_t UploadQueue::waiting() const {
    return static_cast<std::size_t>(std::count_if(
        items_.begin(), items_.end(), [](const QueuedApproval& a) { return a.step == QueueStep::waiting; }));
}

void UploadQueue::forget_done() {
    std::erase_if(items_, [](const QueuedApproval& a) { return a.step == QueueStep::done; });
}

std::string UploadQueue::label(const QueuedApproval& approval) {
    switch (approval.step) {
        case QueueStep::waiting:
            return QUEUE_WAITING_LABEL;
        case QueueStep::uploading:
            return "アップロード中 " + std::to_string(approval.percentage) + "%";
        case QueueStep::cleaning:
            return QUEUE_CLEANING_LABEL;
        case QueueStep::done:
            return QUEUE_DONE_LABEL;
    }
    // Reached only by a value outside the listed steps.
    return QUEUE_WAITING_LABEL;
}

// Done entries are left out, so they do not come back after a reload.
Json UploadQueue::to_json(const std::string& site_id) const {
    Json approvals = Json::array();
    // The running approval first: it was approved before every waiting one, and it resumes first.
    std::vector<const QueuedApproval*> order;
    if (const QueuedApproval* active = running()) order.push_back(active);
    for (const QueuedApproval& approval : items_) {
        if (approval.step == QueueStep::waiting) order.push_back(&approval);
    }
    for (const QueuedApproval* approval : order) {
        Json entry = Json::object();
        entry["unit_id"] = approval->unit_id;
        entry["approval_event_id"] = approval->approval_event_id;
        entry["files_sha256"] = approval->files_sha256;
        // No step or percentage is stored. A unit saved while uploading at 40% is written with
        // interrupted true, so after a restart it can still be told from one that never began.
        entry["interrupted"] = approval->interrupted || approval->step != QueueStep::waiting;
        approvals.push_back(std::move(entry));
    }
    Json value = Json::object();
    value["schema"] = UPLOAD_QUEUE_SCHEMA;
    value["site_id"] = site_id;
    value["approvals"] = std::move(approvals);
    return value;
}

UploadQueue UploadQueue::from_json(const Json& value, const std::string& site_id) {
    // With the three lookups below, the exact count also refuses members this format does not
    // know. The entries are held to four in the same way.
    if (!value.is_object() || value.size() != 3) throw unreadable();
    const std::string* schema = text_member(value, "schema");
    const std::string* site = text_member(value, "site_id");
    auto approvals = value.find("approvals");
    // The null tests stand before each dereference. A queue saved for another site is refused as a
    // whole, not filtered.
    if (!schema || *schema != UPLOAD_QUEUE_SCHEMA || !site || *site != site_id || approvals == value.end() ||
        !approvals->is_array() || approvals->size() > MAX_QUEUED_APPROVALS) {
        throw unreadable();
    }
    UploadQueue queue;
    for (const Json& entry : *approvals) {
        if (!entry.is_object() || entry.size() != 4) throw unreadable();
        const std::string* unit = text_member(entry, "unit_id");
        const std::string* event = text_member(entry, "approval_event_id");
        const std::string* digest = text_member(entry, "files_sha256");
        auto interrupted = entry.find("interrupted");
        if (!unit || !event || !digest || interrupted == entry.end() || !interrupted->is_boolean()) {
            throw unreadable();
        }
        QueuedApproval approval{*unit, *event, *digest};
        approval.interrupted = interrupted->get<bool>();
        // A repeated unit makes the whole file unreadable, since keeping either entry would be a
        // guess about which approval counts.
        if (!well_formed(approval) || queue.find(*unit)) throw unreadable();
        queue.items_.push_back(std::move(approval));
    }
    return queue;
}

fs::path upload_queue_path(const SiteProfile& profile, const fs::path& root) {
    return state_directory(profile, root) / UPLOAD_QUEUE_FILE;
}

void save_upload_queue(const fs::path& path, const UploadQueue& queue, const std::string& site_id) {
    if (queue.pending()) {
        write_private_json(path, queue.to_json(site_id));
        return;
    }
    // An empty queue is stored as no file at all, which load_upload_queue reads back as an empty
    // queue.
    if (has_unsafe_link(path)) throw ImportFailure(PRIVATE_LINK_MESSAGE);
    std::error_code error;
    // remove returns false without an error when the file was already absent, and that counts as
    // success.
    if (fs::remove(path, error) || !error) return;
    throw fs::filesystem_error("remove", path, error);
}

UploadQueue load_upload_queue(const fs::path& path, const std::string& site_id) {
    if (has_unsafe_link(path)) throw ImportFailure(PRIVATE_LINK_MESSAGE);
    std::error_code error;
    // Looks at the name itself without following a link. A failed lookup other than "not found"
    // gives no regular type, so it ends as unreadable and is not mistaken for an empty queue.
    const auto status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) return {};
    if (!fs::is_regular_file(status)) throw unreadable();
    Json value;
    try {
        value = json_text::read_file_strict(path, MAX_UPLOAD_QUEUE_BYTES);
    } catch (const std::exception&) {  // oversized, partial, not JSON, unreadable
        throw unreadable();
    }
    return UploadQueue::from_json(value, site_id);
}

// Computes the manifest anew from the folder and compares it with what was approved. The caller
// gets back the very manifest that passed.
RecordingManifest check_approved_bytes(const fs::path& folder, const QueuedApproval& approval,
                                       const CancelEvent* cancel) {
    RecordingManifest now;
    try {
        now = recording_manifest(folder, cancel);
    } catch (const ImportFailure&) {
        throw;
    } catch (const std::exception&) {  // a listed file gone or unreadable: not the approved bytes
        throw ImportFailure(QUEUE_CHANGED_MESSAGE);
    }
    // Both must match: the digest ties the entry to the file contents, the unit id to the
    // recording it was approved for.
    if (now.recording.unit_id != approval.unit_id || now.digest != approval.files_sha256) {
        throw ImportFailure(QUEUE_CHANGED_MESSAGE);
    }
    return now;
}

// Compares the text itself, so the message must arrive exactly as the constant has it; an added
// prefix would make it miss. QUEUE_CHANGED_MESSAGE is not listed, as it concerns one unit's files
// only.
bool stops_every_upload(std::string_view message) {
    static constexpr const char* EVERY_UPLOAD[] = {CONNECTION_MESSAGE,      UNREADABLE_ANSWER_MESSAGE,
                                                   SESSION_EXPIRED_MESSAGE, SIGNED_OUT_MESSAGE,
                                                   LINK_LOST_MESSAGE,       NO_PROGRESS_MESSAGE};
    return std::any_of(std::begin(EVERY_UPLOAD), std::end(EVERY_UPLOAD),
                       [&](const char* text) { return message == text; });
}

}  // namespace merovane
