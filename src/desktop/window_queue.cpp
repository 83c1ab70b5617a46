// The approvals queue in the window. Pressing the approve button opens the approval conversation at once, on
// its own worker, even while another recording uploads: the person confirms that recording, the service
// records the approval for its exact files digest, and the approval joins the queue. Uploads then run one
// after another in the order approved, each checked against its approved digest first; an approval still
// waiting can be taken back. The queue is saved at every change, so closing, a site switch or a crash leaves
// it to be offered again.
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <system_error>

#include "desktop/import_window.h"
#include "desktop/notice_label.h"
#include "platform/thread_name.h"

namespace merovane {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr const char* APPROVAL_NOTICE = "この録画の承認内容を確認しています…";
constexpr const char* RECORD_MESSAGE = "提供承認を記録できませんでした。もう一度お試しください。";
constexpr const char* QUEUE_SAVE_MESSAGE =
    "アップロード待ちの一覧を保存できませんでした。PCの保存先を確認してください。";
constexpr const char* QUEUE_RESUMED_NOTICE =
    "アップロードを再開します。承認したときと同じ内容かを確かめてから、順にアップロードします。";
constexpr const char* CLOSE_QUESTION = "アップロード中の録画があります。中止して閉じますか？";

QString time_of(const Recording& record) {
    return qs(recording_time_label(record.created_text));
}

}  // namespace

bool ImportWindow::in_upload_work(const std::string& unit_id) const {
    if (approval_record && approval_record->unit_id == unit_id) return true;
    const QueuedApproval* queued = upload_queue.find(unit_id);
    return queued && queued->step != QueueStep::done;
}

void ImportWindow::sync_upload_running() {
    upload_running = approval_record.has_value() || upload_record.has_value();
    if (upload_running && !job_kind) job_kind = "upload";
    if (!upload_running && job_kind == "upload") job_kind.reset();
    busy = job_kind.has_value() || upload_running;
}

void ImportWindow::start_approval(const Recording& record) {
    approval_record = record;
    approval_cancel_event = std::make_shared<CancelEvent>();
    upload_states[record.unit_id] = "承認待ち";
    sync_upload_running();
    if (!upload_record) {
        upload_rate.reset();
        upload_status_label->setText(qs(record.created_text) + " — 承認内容を準備しています…");
        upload_status_label->show();
        upload_progress_bar->setRange(0, 0);
        upload_progress_bar->show();
    }
    // An import's notice is left alone; beside a running upload the notice tells what the approval does.
    if (job_kind == "upload") status_label->setText(upload_record ? QString(APPROVAL_NOTICE) : QString());
    update_controls();
    refresh_recordings(false);

    const std::optional<DeviceTransport> transport =
        device_connected ? device_transport : std::optional<DeviceTransport>();
    if (approval_worker && approval_worker->joinable()) approval_worker->join();
    approval_worker.emplace([this, site = *profile, record, transport, cancel = approval_cancel_event,
                             hub = signals_hub, probe = transport_probe, approve = approver,
                             factory = gateway_factory] {
        platform::set_current_thread_name("merovane-approval");
        const QString unit = qs(record.unit_id);
        try {
            if (transport && !probe(*transport)) {
                emit hub->connection_checked(*transport, false);
                throw ImportFailure(LOST_DEVICE_MESSAGE);
            }
            const ApprovalRecord approval = approve(
                record.path, factory(site),
                [this, cancel](const ApprovalDetails& details) { return confirm_approval(details, cancel); },
                cancel.get());
            emit hub->approval_done(unit, qs(approval.event_id), qs(approval.files_sha256), QString(), false);
        } catch (const ImportCancelled&) {
            emit hub->approval_done(unit, QString(), QString(), QString(), true);
        } catch (const ImportFailure& failure) {
            emit hub->approval_done(unit, QString(), QString(), qs(failure.message()), false);
        } catch (const std::exception&) {
            emit hub->approval_done(unit, QString(), QString(), UPLOAD_FAILED_MESSAGE, false);
        }
    });
}

void ImportWindow::approval_finished(const QString& unit_id, const QString& event_id,
                                     const QString& files_sha256, const QString& worker_error,
                                     bool cancelled) {
    if (approval_worker && approval_worker->joinable()) approval_worker->join();
    approval_worker.reset();
    const std::optional<Recording> record = approval_record;
    approval_record.reset();
    sync_upload_running();
    if (closing) {
        refresh_recordings(false);
        close();
        return;
    }
    if (!record || record->unit_id != unit_id.toStdString()) {
        start_pending_discard();
        update_controls();
        return;
    }
    QString error = worker_error;
    if (error.isEmpty() && !cancelled) {
        // A new round of approvals after the queue went idle: the finished rows of the last one go.
        if (!upload_queue.pending()) upload_queue.forget_done();
        try {
            upload_queue.add(
                QueuedApproval{record->unit_id, event_id.toStdString(), files_sha256.toStdString()});
        } catch (const std::exception&) {  // an event id the uploader would refuse
            error = RECORD_MESSAGE;
        }
    }
    if (error.isEmpty() && !cancelled) {
        // The service has just answered: a queue stopped by a lost connection goes on with this approval.
        queue_paused = false;
        queued_records[record->unit_id] = *record;
        upload_states[record->unit_id] = QUEUE_WAITING_LABEL;
        save_queue();
        const bool behind = upload_record.has_value();
        run_next_upload();
        if (behind) {
            status_label->setText(
                QString("%1 の録画を承認しました。前の録画に続けてアップロードします（待機中 %2 件）。")
                    .arg(time_of(*record))
                    .arg(upload_queue.waiting()));
        }
        // The person goes on with the next recording to review.
        refresh_recordings(false);
        const auto selected = selected_recording();
        if (selected && selected->unit_id == record->unit_id) select_relative(1);
    } else {
        const QString text = cancelled ? QString(UPLOAD_CANCELLED_TEXT) : error;
        upload_states[record->unit_id] = cancelled ? "中止・再開できます" : "再度アップロードできます";
        // Said once, in the notice: the upload line is only for an upload at work.
        status_label->setText(text);
        if (!upload_record) {
            upload_progress_bar->hide();
            upload_status_label->clear();
            upload_status_label->hide();
        }
        refresh_recordings(false);
    }
    start_pending_discard();
    update_controls();
    complete_site_switch();
}

void ImportWindow::run_next_upload() {
    // A discard confirmed beside the last upload runs before the next one, alone on the device.
    if (upload_record || closing || queue_held || queue_paused || pending_discard || job_kind == "discard" ||
        !profile || !data_root || !recordings_root)
        return;
    while (const auto next = upload_queue.start_next()) {
        const auto found = queued_records.find(next->unit_id);
        if (found != queued_records.end()) {
            start_queued_upload(found->second, *next);
            return;
        }
        upload_queue.finish(next->unit_id, false);
    }
    save_queue();
    sync_upload_running();
}

void ImportWindow::resume_queue() {
    if (!queue_paused || closing) return;
    queue_paused = false;
    status_label->setText(QUEUE_RESUMED_NOTICE);
    run_next_upload();
    refresh_recordings(false);
    update_controls();
}

void ImportWindow::take_back_approval() {
    const auto selected = selected_recording();
    if (!selected || closing || !upload_queue.take_back(selected->unit_id)) return;
    queued_records.erase(selected->unit_id);
    upload_states.erase(selected->unit_id);
    save_queue();
    status_label->setText(
        QString("%1 の録画の承認を取り消しました。この録画はアップロードしません。").arg(time_of(*selected)));
    refresh_recordings(false);
    update_controls();
}

void ImportWindow::save_queue() {
    if (!profile || !data_root) return;
    try {
        save_upload_queue(upload_queue_path(*profile, *data_root / "uploads"), upload_queue,
                          profile->site_id);
    } catch (const ImportFailure& failure) {
        status_label->setText(qs(failure.message()));
    } catch (const std::exception&) {
        status_label->setText(QUEUE_SAVE_MESSAGE);
    }
}

std::vector<std::pair<std::string, QueueRow>> ImportWindow::queue_rows() const {
    std::vector<std::pair<std::string, QueueRow>> rows;
    for (const QueuedApproval& approval : upload_queue.items()) {
        QueueRow row;
        row.chip = UploadQueue::label(approval);
        row.locked = approval.step != QueueStep::waiting;
        if (const auto found = queued_records.find(approval.unit_id); found != queued_records.end()) {
            row.created_text = found->second.created_text;
            row.duration_text = found->second.duration_text;
        }
        rows.emplace_back(approval.unit_id, std::move(row));
    }
    return rows;
}

bool ImportWindow::confirm_close_with_uploads() {
    QMessageBox box(QMessageBox::Question, "アップロード中", CLOSE_QUESTION,
                    QMessageBox::Yes | QMessageBox::Cancel, this);
    box.setInformativeText("中止した録画と待機中の録画は、次に起動したときに再開できます。");
    box.setDefaultButton(QMessageBox::Cancel);
    box.button(QMessageBox::Yes)->setText("中止して閉じる");
    box.button(QMessageBox::Cancel)->setText("キャンセル");
    return box.exec() == QMessageBox::Yes;
}

void ImportWindow::restore_queue() {
    upload_queue.clear();
    queued_records.clear();
    queue_held = false;
    queue_paused = false;
    queue_notes.clear();
    if (!profile || !data_root || !recordings_root) return;
    std::filesystem::path path;
    UploadQueue remembered;
    try {
        path = upload_queue_path(*profile, *data_root / "uploads");
        remembered = load_upload_queue(path, profile->site_id);
    } catch (const ImportFailure& failure) {
        status_label->setText(qs(failure.message()));
        // A file that cannot be used is not kept: it would hold the work area for nothing. The approvals stay
        // recorded at the service and the recordings in the list.
        if (failure.message() == QUEUE_UNREADABLE_MESSAGE) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        return;
    }
    if (remembered.items().empty()) return;
    // Offered once the sign-in or site change that read it has finished.
    QTimer::singleShot(0, this, [this, remembered, site = profile->site_id] {
        if (profile && profile->site_id == site && !closing) offer_queue_resume(remembered);
    });
}

void ImportWindow::offer_queue_resume(const UploadQueue& remembered) {
    QStringList dropped;
    std::vector<std::pair<QueuedApproval, Recording>> kept;
    for (const QueuedApproval& approval : remembered.items()) {
        try {
            const Recording record = read_recording(*recordings_root / approval.unit_id);
            if (record.unit_id != approval.unit_id) throw ImportFailure(QUEUE_CHANGED_MESSAGE);
            kept.emplace_back(approval, record);
        } catch (const ImportFailure& failure) {
            dropped << qs(failure.message());
        } catch (const std::exception&) {
            dropped << QUEUE_CHANGED_MESSAGE;
        }
    }
    bool resume = false;
    if (!kept.empty()) {
        QMessageBox box(
            QMessageBox::Question, "アップロードの再開",
            QString("前回アップロードが終わらなかった録画が %1 件あります。続けてアップロードしますか？")
                .arg(kept.size()),
            QMessageBox::NoButton, this);
        box.setInformativeText(
            "アップロードの前に、承認したときと同じ内容かを確かめます。内容が変わった録画はアップロードしませ"
            "ん。");
        QPushButton* yes = box.addButton("再開する", QMessageBox::AcceptRole);
        box.addButton("再開しない", QMessageBox::RejectRole);
        box.setDefaultButton(yes);
        box.exec();
        resume = box.clickedButton() == yes && profile && !closing;
    }
    if (!resume) {
        save_queue();  // the in-memory queue, without the remembered approvals
        if (!dropped.isEmpty()) status_label->setText(dropped.join("\n"));
        return;
    }
    for (const auto& [approval, record] : kept) {
        if (in_upload_work(approval.unit_id)) continue;
        ClipProgress entry;
        entry.name = record.unit_id;
        entry.path = record.path;
        entry.state = ClipState::ready;
        entry.unit_id = record.unit_id;
        if (!progress_states.find(entry.name)) progress_states.set(entry);
        upload_queue.add(approval);
        queued_records[record.unit_id] = record;
        upload_states[record.unit_id] = QUEUE_WAITING_LABEL;
    }
    queue_notes = dropped;
    save_queue();
    refresh_recordings(true);
    run_next_upload();
    status_label->setText(queue_notes.isEmpty() ? QString("前回の続きのアップロードを再開しました。")
                                                : queue_notes.join("\n"));
    refresh_recordings(false);
    update_controls();
}

}  // namespace merovane
