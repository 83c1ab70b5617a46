// The window's screen state, the controls that follow it, the detail pane and the connection chip.
#include <QLabel>

#include "desktop/icons.h"
#include "desktop/import_window.h"
#include "desktop/notice_label.h"
#include "desktop/video_preview.h"
#include "e2/usb_device.h"

namespace merovane {

namespace {

// fromStdString reads the bytes as UTF-8, so Japanese text held in a std::string reaches the
// labels intact.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// An approved recording is not discarded: one still waiting can be taken back first, one uploading not.
constexpr const char* QUEUED_DISCARD_TIP =
    "承認済みでアップロードを待っている録画です。削除するには、先に「承認を取り消す」を押してください。";
// Shown for a queued selection whose queue entry is past the waiting step, or that has no entry in
// the queue at all.
constexpr const char* UPLOADING_DISCARD_TIP = "承認・アップロード中の録画は削除できません。";
// Takes the place of the picture for recordings and problem rows alike; for a problem row it goes
// before the text for its state.
constexpr const char* DISCARDING_PREVIEW_TEXT = "この録画を削除しています…";

// Whether `discard` (the discard job's item) is the selected row: a library recording by its unit id, a
// problem row by its name. An item of the other kind never is, whatever its name.
bool discard_takes(const std::optional<DiscardedItem>& discard, const std::optional<Recording>& recording,
                   const std::optional<ClipProgress>& problem) {
    if (!discard) return false;
    // The recording is tested first and settles the answer, so `problem` only counts when no
    // recording is selected.
    if (recording) {
        const auto* running = std::get_if<Recording>(&*discard);
        return running != nullptr && running->unit_id == recording->unit_id;
    }
    if (problem) {
        const auto* running = std::get_if<ClipProgress>(&*discard);
        return running != nullptr && running->name == problem->name;
    }
    return false;
}

// Both members point at string literals, which live as long as the program, so the struct can be
// returned and copied freely. `empty` goes where the picture would be, `title` above the guide
// text.
struct ProblemTexts {
    const char* empty;
    const char* title;
};

ProblemTexts problem_texts(ClipState state) {
    switch (state) {
        case ClipState::cleanup_pending:
            return {"Driveへの保存は完了しています。\n端末上の原本だけが残っています。",
                    "端末上の原本を自動削除できませんでした"};
        case ClipState::recovery_pending:
            return {"読めるファイルの回収が途中で止まりました。\n次の接続で続きから確認します。",
                    "端末を再接続してください"};
        case ClipState::manual_review:
            return {"未対応のデータが含まれています。\n読めるファイルと診断記録をPCに保存しました。",
                    "診断内容を確認してください"};
        case ClipState::rejected:
            return {"正常な録画としては取り込めませんでした。\n読めるファイルと診断記録をPCに回収済みです。",
                    "PCへ回収後、端末から削除できます"};
        // Covers error, incomplete and every other state without a case above; selection_changed
        // adds the clip's own error text below the title.
        default:
            return {"この録画は取り込みできていません。\n端末を再確認してください。",
                    "端末を再確認してください"};
    }
}

}  // namespace

// Builds the state afresh from the window's fields on each call, so a changed field shows on the
// buttons only after update_controls runs again. A recording goes before a problem row: the
// problem is looked up only when no recording is selected.
ScreenState ImportWindow::screen_state() const {
    const auto recording = selected_recording();
    const auto problem = recording ? std::nullopt : selected_problem();
    ScreenState state{.phase = screen_phase({.profile = profile.has_value(),
                                             .job = job_kind,
                                             .connected = device_connected,
                                             .uploading = upload_running,
                                             .switching = pending_profile.has_value(),
                                             .deleting = pending_discard.has_value(),
                                             .closing = closing.load()})};
    // "queued" covers the whole upload work, waiting or already uploading; update_controls tells
    // the two apart by the queue step.
    state.selection = recording ? (in_upload_work(recording->unit_id) ? "queued" : "ready")
                      : problem ? "problem"
                                : "none";
    state.approval_open = approval_record.has_value();
    state.source_available = recording && device_sources.count(recording->unit_id) > 0;
    // Both device values must be known before the root is compared; without them
    // problem_accessible keeps its default.
    if (problem && device_transport && device_root) {
        const ClipState s = problem->state;
        // These three states rule out a discard on either kind of device. For the rest the root
        // decides: an error row gives false under e2::ROOT and true under another root, while a
        // rejected row gives true under both.
        const bool waiting = s == ClipState::manual_review || s == ClipState::recovery_pending ||
                             s == ClipState::cleanup_pending;
        // On an E2 only recovered captures can be discarded; a Darida device also takes errors and incomplete
        // rows.
        state.problem_accessible = !waiting && (*device_root != e2::ROOT || s == ClipState::rejected);
    }
    state.drive_ready = drive_synced;
    return state;
}

// Sets the buttons and their tips from one screen_state() snapshot, so they agree with each other.
// It must run after the fields it reads have changed, and returns early until built_ is set
// because the rest uses the window's widgets.
void ImportWindow::update_controls() {
    if (!built_) return;
    const ScreenState state = screen_state();
    const auto problem = state.selection == "problem" ? selected_problem() : std::nullopt;
    const bool problem_folder = problem && problem->path.has_value();

    connect_button->setEnabled(state.can_connect());
    site_label->setEnabled(state.can_switch_site() || state.phase == Phase::SIGNED_OUT);
    folder_button->setEnabled((state.selection == "ready" || problem_folder) &&
                              state.phase != Phase::CLOSING);
    folder_button->setText(problem_folder ? "診断フォルダを表示" : "録画フォルダを表示");
    drive_button->setEnabled(profile.has_value() && state.phase != Phase::CLOSING);

    upload_button->setEnabled(state.can_approve());
    // A completion error goes before the sign-in hint; with neither, the empty string removes an
    // earlier tip.
    upload_button->setToolTip(!completion_error.empty() ? qs(completion_error)
                              : profile                 ? QString()
                                                        : QString(LOGIN_TOOLTIP));

    discard_button->setEnabled(state.can_delete());
    QString discard_tip = "この録画を削除";
    // The selection is "queued" only when screen_state found a recording, so the dereference has a
    // value. find may still return null, which then counts as not waiting.
    const QueuedApproval* queued =
        state.selection == "queued" ? upload_queue.find(selected_recording()->unit_id) : nullptr;
    const bool waiting = queued && queued->step == QueueStep::waiting;
    // The first matching reason wins, from the row's own state to the general one. With a plain
    // "ready" recording selected while another discard is pending, the first four tests fail and
    // the last gives the tip.
    if (!state.can_delete()) {
        if (problem && problem->state == ClipState::cleanup_pending) {
            discard_tip = "端末を接続すると原本の自動削除を再試行します";
        } else if (problem && !state.problem_accessible) {
            discard_tip = "端末を再確認すると削除できます";
        } else if (waiting) {
            discard_tip = QUEUED_DISCARD_TIP;
        } else if (state.selection == "queued") {
            discard_tip = UPLOADING_DISCARD_TIP;
        } else if (pending_discard) {
            discard_tip = "選んだ録画の削除を待っています";
        }
    }
    discard_button->setToolTip(discard_tip);

    // An open approval without an upload record is cancelled through its own event; in every other
    // case the upload's event counts. Once that event is set the button turns grey but stays
    // visible while upload_running holds.
    const bool cancel_set =
        approval_record && !upload_record ? approval_cancel_event->is_set() : upload_cancel_event->is_set();
    cancel_upload_button->setEnabled(upload_running && !cancel_set && !closing);
    cancel_upload_button->setVisible(upload_running);
    // The pause flag alone is not enough: with nothing waiting, or an upload record present, the
    // resume button stays hidden. When shown, it is still disabled without a profile.
    const bool paused = queue_paused && !upload_record && upload_queue.waiting() > 0;
    resume_queue_button->setVisible(paused);
    resume_queue_button->setEnabled(paused && profile && state.phase != Phase::CLOSING);
    take_back_button->setVisible(waiting);
    take_back_button->setEnabled(waiting && state.phase != Phase::CLOSING);

    // Row 0 is a valid target, so only a negative result means there is no selectable row in that
    // direction.
    previous_button->setEnabled(recording_list->relative_selectable_row(-1) >= 0);
    next_button->setEnabled(recording_list->relative_selectable_row(1) >= 0);
}

// Fills the detail pane for the selected recording, problem row or empty selection, then refreshes
// the buttons. It can be called again for an unchanged row, for example when a discard starts or
// ends.
void ImportWindow::selection_changed() {
    if (!built_) return;
    const auto recording = selected_recording();
    const auto problem = recording ? std::nullopt : selected_problem();
    // The selected row's discard runs: the picture has let go of its files, and its place says why.
    const bool discarding = discard_takes(running_discard, recording, problem);
    if (recording) {
        recording_title->setText(qs(recording_time_label(recording->created_text)));
        if (discarding) {
            preview->clear();
            preview->empty()->setText(DISCARDING_PREVIEW_TEXT);
        } else {
            // Autoplay is on, so selecting a row starts it. Repeating the call with the same two
            // files leaves playback alone, but after the clear() of the discarding branch the
            // files are opened anew.
            preview->load(recording->preview_path, recording->preview_audio_path, true,
                          recording->duration_ms);
        }
        review_title->setText("提供する録画を確認してください");
        review_guide->setText(REVIEW_GUIDE);
    } else if (problem) {
        recording_title->setText(qs(problem_time_label(problem->name)));
        preview->clear();
        const ProblemTexts texts = problem_texts(problem->state);
        // Set after clear(), which brings up the empty page this text appears on.
        preview->empty()->setText(discarding ? DISCARDING_PREVIEW_TEXT : texts.empty);
        review_title->setText(texts.title);
        // The stored error is the starting point. Cleanup-pending rows get the retry sentence
        // appended, with a space only if there is an error before it; error and incomplete rows
        // get a fallback when it is empty. In other states an empty error leaves the guide blank.
        std::string guide = problem->error;
        if (problem->state == ClipState::cleanup_pending) {
            guide = (problem->error.empty() ? "" : problem->error + " ") +
                    "端末を接続すると、保存内容を照合して自動削除を再試行します。";
        } else if ((problem->state == ClipState::error || problem->state == ClipState::incomplete) &&
                   guide.empty()) {
            guide = "録画の状態を確認できませんでした。";
        }
        review_guide->setText(qs(guide));
    } else {
        recording_title->setText("録画を選んでください");
        preview->clear();
        preview->empty()->setText("録画を選ぶと、ここで再生できます。");
        review_title->setText("提供する録画を確認してください");
        review_guide->setText(REVIEW_GUIDE);
    }
    // Runs last and for all three branches, so the buttons follow the same selection as the texts.
    update_controls();
}

// Knows "connected" and "checking"; any other string, including an empty one, shows the chip as
// not connected.
void ImportWindow::set_connection_status(const QString& state) {
    struct Look {
        const char *text, *icon, *color, *background;
    };
    const Look look = state == "connected"  ? Look{"接続済み", "circle-check", "#27613f", "#e7f3df"}
                      : state == "checking" ? Look{"確認中", "loader-circle", "#78591c", "#fff2d6"}
                                            : Look{"未接続", "circle-x", "#6d6d68", "#f1f1ef"};
    connection_label->setText(look.text);
    connection_icon->setPixmap(icon(look.icon, look.color, 16).pixmap(16, 16));
    // The rules apply by the object name connectionStatus, so the box must carry it. The label
    // rule clears background and border so that the box's colour shows through behind the text and
    // icon.
    connection_box->setStyleSheet(
        QString("QWidget#connectionStatus { border-radius: 12px; background: %1; }"
                "QWidget#connectionStatus QLabel { background: transparent; border: none; padding: 0px;"
                " color: %2; font-size: 12px; font-weight: 600; }")
            .arg(look.background, look.color));
}

// An empty line hides the Drive button even when drive_link is true, so the link never stands
// without its message.
void ImportWindow::show_outcome(const QString& line, bool drive_link) {
    status_label->set_lasting(line);
    outcome_drive_button->setVisible(drive_link && !line.isEmpty());
}

void ImportWindow::forget_outcome() {
    // Cleared before the built_ check, so the notes go even when there are no widgets to reset
    // yet.
    queue_notes.clear();
    if (!built_) return;
    status_label->set_lasting(QString());
    outcome_drive_button->hide();
}

}  // namespace merovane
