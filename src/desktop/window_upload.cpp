// The window's actions on one selected recording and its orderly end: approval and upload followed by the
// device clean-up and the removal of the PC copy; discards of a recording or a problem capture; opening the
// recording's folder or the site's Drive page; and closing without abandoning running work.
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>

#include "core/json_text.h"
#include "core/local_files.h"
#include "core/recording.h"
#include "desktop/import_window.h"
#include "desktop/notice_label.h"
#include "desktop/shown_amounts.h"
#include "desktop/video_preview.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/thread_name.h"
#include "sync/device_operations.h"
#include "sync/local_cleanup.h"
#include "sync/problem_record.h"

namespace merovane {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr const char* WIFI_NOTICE_PENDING =
    "アップロードは完了しました。E2への保存完了通知は次回再試行します。";
constexpr const char* CLEANUP_RETRY_NEXT =
    "アップロードは完了しました。端末からの削除は、次の接続で再試行します。";
constexpr const char* CLEANUP_RECHECK =
    "アップロードは完了しました。端末から削除できなかったため、もう一度「端末を再確認」を押してください。";
constexpr const char* PC_COPY_KEPT = "PCのコピーを削除できませんでした。次の接続時に再確認します。";
constexpr const char* UNCONFIRMED_MESSAGE =
    "アップロードの完了を確認できませんでした。もう一度「提供を承認」を押してください。";
constexpr const char* DISCARD_FAILED_MESSAGE = "録画を削除できませんでした。端末を再確認してください。";
constexpr const char* DISCARD_AFTER_IMPORT_AND_UPLOAD_NOTICE =
    "取り込みを止めて、アップロード中の録画が終わり次第、選んだ録画を削除します。";
constexpr const char* FOLDER_MISSING_MESSAGE =
    "録画フォルダが見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";

// Reveals a recording folder in the file manager: the folder's parent with the folder itself selected where
// the system can, else the parent. ImportFailure for a missing folder or a link; a refusal of the opener is
// a file-system error.
void reveal_folder(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_symlink(folder, error) || !std::filesystem::is_directory(folder, error)) {
        throw ImportFailure(FOLDER_MISSING_MESSAGE);
    }
    if constexpr (platform::CURRENT_OS == platform::Os::mac) {
        platform::ProcessRequest request;
        request.arguments = {"open", "-R", folder.string()};
        const auto result = platform::run_process(request);
        if (result.outcome != platform::ProcessResult::Outcome::exited || result.exit_code != 0) {
            throw std::system_error(std::make_error_code(std::errc::io_error), "open -R");
        }
    } else if constexpr (platform::CURRENT_OS == platform::Os::windows) {
        QProcess::startDetached(
            "explorer.exe",
            {"/select," + QDir::toNativeSeparators(QString::fromStdU16String(folder.u16string()))});
    } else {
        const QUrl parent = QUrl::fromLocalFile(QString::fromStdU16String(folder.parent_path().u16string()));
        if (!QDesktopServices::openUrl(parent)) {
            throw std::filesystem::filesystem_error("フォルダを開けませんでした。", folder,
                                                    std::make_error_code(std::errc::io_error));
        }
    }
}

// The lasting line of a verified upload: which recording, how many files Drive holds verified, and which
// copies are gone. Without a device source the original stays until the device is read again.
QString saved_outcome_text(const Recording& record, int file_count, bool device_retired) {
    const QString files =
        file_count > 0 ? QString("%1ファイル・照合済み").arg(file_count) : QString("照合済み");
    QString text = QString("%1 の録画をGoogle Driveに保存しました（%2）。")
                       .arg(qs(recording_time_label(record.created_text)), files);
    text += device_retired ? "端末とPCのコピーを削除しました。"
                           : "PCのコピーを削除しました。端末上の原本は、次の接続時に照合して削除します。";
    return text;
}

std::string failure_text(const std::exception& failure) {
    if (const auto* import = dynamic_cast<const ImportFailure*>(&failure)) return import->message();
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&failure)) {
        return "フォルダを開けませんでした。";
    }
    return "録画フォルダを開けませんでした。";
}

}  // namespace

std::string ImportWindow::recording_name_of(const Recording& record) const {
    return recording_name(record, list_sources());
}

void ImportWindow::start_upload() {
    if (!screen_state().can_approve()) return;
    const auto selected = selected_recording();
    if (!selected || !profile || !data_root || !recordings_root) return;
    Recording record;
    try {
        record = read_recording(selected->path);
    } catch (const ImportFailure& failure) {
        refresh_recordings(true);
        status_label->setText(qs(failure.message()));
        return;
    } catch (const std::exception&) {
        refresh_recordings(true);
        status_label->setText(qs(FOLDER_MISSING_MESSAGE));
        return;
    }
    start_approval(record);
}

// The head of the queue: checked against its approved digest, uploaded, then the device original and the PC
// copy retired, as one approval's upload always was.
void ImportWindow::start_queued_upload(const Recording& record, const QueuedApproval& approval) {
    // How many files go to Drive, for the outcome line; the uploader reads the same list again.
    int file_count = 0;
    try {
        file_count = static_cast<int>(
            recording_files(json_text::read_file_strict(record.path / "metadata.json", MAX_METADATA_BYTES))
                .size());
    } catch (const std::exception&) {
    }
    upload_record = record;
    sync_upload_running();
    upload_saved = false;
    upload_cancel_event = std::make_shared<CancelEvent>();
    upload_states[record.unit_id] = "録画を確認中";
    upload_rate.reset();
    upload_status_label->setText(qs(record.created_text) + " — 承認した内容と同じか確認しています…");
    upload_status_label->show();
    upload_progress_bar->setRange(0, 0);
    upload_progress_bar->show();
    update_controls();
    refresh_recordings(false);

    const auto entry = device_sources.find(record.unit_id);
    const DeviceSourceHandle source = entry == device_sources.end() ? nullptr : entry->second.source;
    upload_had_source = source != nullptr;
    upload_file_count = file_count;
    const std::optional<DeviceTransport> transport =
        device_connected ? device_transport : std::optional<DeviceTransport>();
    e2::wifi::RecordingStore* wifi_store = e2_wifi_receiver ? &e2_wifi_receiver->store() : nullptr;
    if (upload_worker && upload_worker->joinable()) upload_worker->join();
    upload_worker.emplace([this, site = *profile, record, approval, source_at_start = source, transport,
                           wifi_store, state_dir = *data_root / "uploads", output = *recordings_root,
                           cancel = upload_cancel_event, hub = signals_hub, probe = transport_probe,
                           make_uploader = uploader_factory, clean = cleaner, read = drive_reader,
                           factory = gateway_factory] {
        platform::set_current_thread_name("merovane-drive-upload");
        UploadOutcome result;
        QString error;
        bool cancelled = false;
        QString cleanup_error;
        std::unique_ptr<DriveUploader> uploader;
        DeviceSourceHandle source = source_at_start;
        try {
            // A device lost while the approval waited its turn: the upload still goes, and the original is
            // retired against Drive at the device's next connection.
            if (transport && !probe(*transport)) {
                emit hub->connection_checked(*transport, false);
                source = nullptr;
            }
            // The approval is for exact bytes: a recording changed since then never goes to Drive. The hashes
            // just taken are the upload's own: the uploader does not read the recording a second time before
            // sending, and proves the bytes it sent against them.
            const RecordingManifest checked = check_approved_bytes(record.path, approval, cancel.get());
            const MerovaneGateway gateway = factory(site);
            uploader = make_uploader(site, state_dir, gateway);
            result = uploader->upload_recording(
                record.path, approval.approval_event_id,
                [hub](const UploadProgress& report) { emit hub->upload_progress(report); }, cancel.get(),
                &checked);
        } catch (const ImportCancelled&) {
            cancelled = true;
        } catch (const ImportFailure& failure) {
            error = qs(failure.message());
        } catch (const std::exception&) {
            error = UPLOAD_FAILED_MESSAGE;
        }
        const SyncDriveReader fresh_drive = [site, read, factory, cancel](const std::set<std::string>& ids) {
            return read(site, ids, cancel.get(), factory(site));
        };
        if (result && result->unit_id == record.unit_id) {
            if (wifi_store) {
                try {
                    wifi_store->mark_google_drive_upload_completed(record.unit_id);
                } catch (const ImportFailure&) {
                    cleanup_error = WIFI_NOTICE_PENDING;
                } catch (const std::system_error&) {
                    cleanup_error = WIFI_NOTICE_PENDING;
                }
            }
            if (source) {
                emit hub->upload_progress(UploadProgress{
                    record.unit_id, "cleaning_device", result->total_bytes, result->total_bytes, {}});
                try {
                    clean(
                        source, fresh_drive, [hub](const std::string& text) { emit hub->log(qs(text)); },
                        cancel.get());
                } catch (const ImportFailure&) {
                    cleanup_error = CLEANUP_RETRY_NEXT;
                } catch (const std::system_error&) {
                    cleanup_error = CLEANUP_RETRY_NEXT;
                } catch (const std::exception&) {
                    cleanup_error = CLEANUP_RECHECK;
                }
            }
        }
        // The verified upload's PC copy goes here rather than on the user-interface thread: deleting
        // gigabytes can take longer than a frame. The preview lets go of the files first. The copy goes only
        // against Drive asked once more: Drive's copy may have changed since the verification, and a
        // half-deleted device original may be finished later, so the copy must not be the one still needed.
        bool local_kept = false;
        if (result && result->unit_id == record.unit_id) {
            auto handshake = std::make_shared<Handshake>();
            emit hub->release_preview(qs(record.unit_id), handshake);
            while (!handshake->done.wait_for(std::chrono::milliseconds(100)) && !closing) {
            }
            try {
                remove_local_copy_after_upload(output, record.unit_id, [&](const std::string& unit) {
                    return read_saved_recording(fresh_drive, unit);
                });
            } catch (const std::exception&) {  // ImportFailure, file-system errors, a failed Drive read
                local_kept = true;
            }
        }
        if (uploader) {
            try {
                uploader->close();
            } catch (const std::exception&) {
            }
        }
        emit hub->upload_done(result, error, cancelled, cleanup_error, local_kept);
    });
}

QString byte_text(std::uint64_t value) {
    return QString::fromStdString(size_text(value));
}

void ImportWindow::upload_progress(const UploadProgress& report) {
    if (!upload_record || report.unit_id != upload_record->unit_id) return;
    const std::uint64_t total = report.total_bytes;
    const std::uint64_t transferred = total == 0 ? 0 : std::min(report.bytes_uploaded, total);
    const int percentage = total == 0 ? 0 : static_cast<int>(transferred * 100 / total);
    QString label;
    if (report.state == "verifying") {
        label = "録画を確認中";
    } else if (report.state == "uploading") {
        label = QString("アップロード中 %1%").arg(percentage);
    } else if (report.state == "verifying_remote" || report.state == "completed") {
        label = "保存結果を確認中";
    } else if (report.state == "cleaning_device") {
        label = "端末の原本を照合して削除しています…";
        upload_saved = true;
    } else {
        label = "アップロード中";
    }
    upload_states[report.unit_id] = label.toStdString();
    if (report.state == "cleaning_device") {
        upload_queue.set_step(report.unit_id, QueueStep::cleaning);
    } else if (report.state != "verifying") {
        const bool sent = report.state == "verifying_remote" || report.state == "completed";
        upload_queue.set_step(report.unit_id, QueueStep::uploading, sent ? 100 : percentage);
    }
    if (total > 0) {
        upload_progress_bar->setRange(0, 100);
        upload_progress_bar->setValue(percentage);
    } else {
        upload_progress_bar->setRange(0, 0);
    }
    QString detail = label;
    if (report.state == "uploading" && total > 0) {
        upload_rate.add(transferred, TransferRate::Clock::now());
        detail = label + " · " + transfer_text(transferred, total, upload_rate);
    } else if (total > 0 && report.state != "cleaning_device") {
        detail = QString("%1 · %2 / %3").arg(label, byte_text(transferred), byte_text(total));
    }
    // The upload's progress has one place, under the approve button: the notice line stays free for the
    // import that may run beside it.
    upload_status_label->setText(qs(upload_record->created_text) + " — " + detail);
    if (!refresh_timer->isActive()) refresh_timer->start();
}

void ImportWindow::cancel_upload() {
    if (!upload_running) return;
    // The running upload, or else the approval being prepared; the other approvals keep their places.
    if (!upload_record) {
        approval_cancel_event->set();
        update_controls();
        return;
    }
    upload_cancel_event->set();
    upload_status_label->setText(upload_saved ? "端末からの削除を中止しています…"
                                              : "アップロードを中止しています…");
    update_controls();
}

void ImportWindow::release_preview(const QString& unit_id, const HandshakeHandle& handshake) {
    if (preview->video_path() && recordings_root) {
        const auto inside =
            preview->video_path()->lexically_relative(*recordings_root / unit_id.toStdString());
        if (!inside.empty() && *inside.begin() != "..") preview->clear();
    }
    handshake->done.set();
}

void ImportWindow::upload_finished(const UploadOutcome& result, const QString& error, bool cancelled,
                                   const QString& worker_cleanup_error, bool local_kept) {
    const std::optional<Recording> record = upload_record;
    if (upload_worker && upload_worker->joinable()) upload_worker->join();
    upload_worker.reset();
    upload_record.reset();
    refresh_timer->stop();
    upload_progress_bar->hide();

    const bool verified =
        record && result && result->unit_id == record->unit_id && error.isEmpty() && !cancelled;
    // A failure every waiting upload would meet too stops the queue with one message instead of failing its
    // approvals one after another; they all stay, this one first.
    const bool outage =
        record && !verified && !cancelled && !closing && stops_every_upload(error.toStdString());
    if (record) {
        // Closing stopped it: it stays first in the remembered queue, to be resumed at the next start. A
        // verified upload whose clean-up is pending is told by its problem row instead of a finished one.
        if ((closing && cancelled) || outage) {
            upload_queue.interrupt_running();
        } else {
            upload_queue.finish(record->unit_id, verified && worker_cleanup_error.isEmpty());
        }
        save_queue();
    }
    if (outage) queue_paused = true;
    sync_upload_running();
    QString cleanup_error = worker_cleanup_error;
    if (verified) {
        const std::string name = recording_name_of(*record);
        uploaded_unit_ids.insert(record->unit_id);
        device_sources.erase(record->unit_id);
        recording_names.erase(record->unit_id);
        if (preview->video_path() && *preview->video_path() == record->preview_path) preview->clear();
        if (local_kept)
            cleanup_error =
                cleanup_error.isEmpty() ? QString(PC_COPY_KEPT) : cleanup_error + " " + PC_COPY_KEPT;
        ClipProgress entry;
        entry.name = name;
        entry.unit_id = record->unit_id;
        entry.error = cleanup_error.toStdString();
        entry.state = !worker_cleanup_error.isEmpty() ? ClipState::cleanup_pending
                      : local_kept                    ? ClipState::local_cleanup_pending
                                                      : ClipState::drive_saved;
        progress_states.set(entry);
    }
    refresh_recordings(true);
    if (closing) {
        close();
        return;
    }
    if (!record) return;
    QString text;
    if (verified) {
        upload_states.erase(record->unit_id);
        text = cleanup_error.isEmpty() ? saved_outcome_text(*record, upload_file_count, upload_had_source)
                                       : cleanup_error;
    } else if (cancelled) {
        upload_states[record->unit_id] = "中止・再開できます";
        text = UPLOAD_CANCELLED_TEXT;
    } else if (outage) {
        upload_states[record->unit_id] = QUEUE_WAITING_LABEL;
        text = error + "\n" + QString(QUEUE_PAUSED_NOTICE).arg(upload_queue.waiting());
    } else {
        upload_states[record->unit_id] = "再度アップロードできます";
        text = !error.isEmpty()            ? error
               : !completion_error.empty() ? qs(completion_error)
                                           : QString(UNCONFIRMED_MESSAGE);
    }
    // With more approvals to go, the line says which recording it is about, and it stays below the later
    // outcomes until the person's next action: the next upload starts at once.
    if (!verified && !outage && !upload_queue.items().empty()) {
        text = qs(recording_time_label(record->created_text)) + " の録画：" + text;
        queue_notes << text;
    }
    // A verified upload's line lasts until the person's next action, with the way to the Drive folder beside
    // it; the row has left the list, so this line is all that tells what became of the recording.
    if (verified) {
        show_outcome(text, true);
        status_label->setText(queue_notes.join("\n"));
    } else if (outage) {
        status_label->setText((QStringList(queue_notes) << text).join("\n"));
    } else {
        status_label->setText(queue_notes.isEmpty() ? text : queue_notes.join("\n"));
    }
    // The upload line tells what an upload is doing; how one ended and what to do next is the notice's alone,
    // so the line goes (keeping its place) until the next upload starts.
    upload_status_label->clear();
    upload_status_label->hide();
    if (!start_pending_discard()) run_next_upload();
    refresh_recordings(false);
    update_controls();
    complete_site_switch();
}

void ImportWindow::confirm_discard() {
    const auto recording = selected_recording();
    const auto problem = recording ? std::nullopt : selected_problem();
    if (!screen_state().can_delete()) return;
    if (!recording && !problem) return;
    const bool rejected = problem && problem->state == ClipState::rejected;
    const QString question = rejected
                                 ? "PCへ回収した残存データと診断記録を残し、E2上の録画を削除しますか？\nE2上"
                                   "から削除したデータは元に戻せません。"
                                 : "この録画を端末とPCから削除しますか？\n削除した録画は元に戻せません。";
    // The buttons speak Japanese whatever translations the system has, and the question's two short lines are
    // never broken inside a word: they are shown whole.
    QMessageBox box(QMessageBox::Question, "録画を削除", question, QMessageBox::Cancel | QMessageBox::Yes,
                    this);
    box.setDefaultButton(QMessageBox::Cancel);
    box.button(QMessageBox::Yes)->setText("削除する");
    box.button(QMessageBox::Cancel)->setText("キャンセル");
    if (auto* label = box.findChild<QLabel*>("qt_msgbox_label")) label->setWordWrap(false);
    if (box.exec() != QMessageBox::Yes) return;
    const DiscardedItem item = recording ? DiscardedItem(*recording) : DiscardedItem(*problem);
    if (upload_running) {
        // The running upload and its device clean-up end first, and no further queued upload starts before
        // the discard; an import beside them stops now. The discard then checks the device and the files
        // again, as every discard does.
        pending_discard = item;
        const bool importing = job_kind == "import";
        if (importing) cancel_event->set();
        status_label->setText(importing ? DISCARD_AFTER_IMPORT_AND_UPLOAD_NOTICE
                                        : DISCARD_AFTER_UPLOAD_NOTICE);
        refresh_recordings(false);
        update_controls();
        return;
    }
    if (busy && job_kind == "import") {
        pending_discard = item;
        cancel_event->set();
        status_label->setText("取り込みを止めて、選んだ録画を削除します…");
        refresh_recordings(false);
        update_controls();
        return;
    }
    perform_discard(item);
}

void ImportWindow::perform_discard(const DiscardedItem& item) {
    // The row says the discard runs; the list keeps the selection, and the picture lets go of the files and
    // says that the discard runs (the selection's rebuild does both). A recording shown while another row is
    // selected does not happen, but its files are let go of all the same.
    running_discard = item;
    refresh_recordings(false);
    if (const auto* recording = std::get_if<Recording>(&item);
        recording && preview->video_path() && *preview->video_path() == recording->preview_path) {
        preview->clear();
    }
    busy = true;
    job_kind = "discard";
    cancel_event = std::make_shared<CancelEvent>();
    progress->setRange(0, 0);
    progress->show();
    status_label->setText("端末上の録画を確認して削除しています…");
    update_controls();

    DeviceSourceHandle source;
    if (const auto* recording = std::get_if<Recording>(&item)) {
        const auto entry = device_sources.find(recording->unit_id);
        if (entry != device_sources.end()) source = entry->second.source;
    }
    join_worker();
    worker.emplace([item, source, transport = device_transport, root = device_root, output = recordings_root,
                    cancel = cancel_event, probe = transport_probe, hub = signals_hub] {
        platform::set_current_thread_name("merovane-discard-recording");
        QString error;
        bool deleted = false;
        try {
            if (transport && !probe(*transport)) {
                emit hub->connection_checked(*transport, false);
                throw ImportFailure(LOST_DEVICE_MESSAGE);
            }
            if (const auto* problem = std::get_if<ClipProgress>(&item)) {
                discard_problem_capture(transport, root, problem->name, problem->path, problem->shown,
                                        cancel.get());
                deleted = true;
            } else {
                const Recording& recording = std::get<Recording>(item);
                if (!source) throw ImportFailure(SOURCE_UNKNOWN_MESSAGE);
                discard_unapproved_recording(source, recording.path, cancel.get());
                deleted = true;
                if (output) remove_uploaded_local_copy(*output, recording.unit_id);
            }
        } catch (const ImportFailure& failure) {
            error = qs(failure.message());
        } catch (const std::system_error& failure) {
            error = deleted ? QString("PCの確認用コピーを削除できませんでした。")
                            : QString(DISCARD_FAILED_MESSAGE);
        } catch (const std::exception&) {
            error = DISCARD_FAILED_MESSAGE;
        }
        emit hub->discard_done(item, error, deleted);
    });
}

void ImportWindow::discard_finished(const DiscardedItem& item, const QString& error, bool device_deleted) {
    busy = upload_running;
    job_kind.reset();
    running_discard.reset();
    join_worker();
    progress->hide();
    if (device_deleted) {
        if (const auto* recording = std::get_if<Recording>(&item)) {
            progress_states.erase(recording_name_of(*recording));
            device_sources.erase(recording->unit_id);
            recording_names.erase(recording->unit_id);
            upload_states.erase(recording->unit_id);
        } else {
            progress_states.erase(std::get<ClipProgress>(item).name);
        }
        preview->clear();
        refresh_recordings(true);
    }
    // An unfinished recording that changed since the list showed it is read again, so that its row shows
    // what is there now and a discard of it goes by that.
    const bool changed_problem = std::holds_alternative<ClipProgress>(item) && error == qs(PROBLEM_CHANGED);
    // What the discard did lasts: the re-read that follows shows its own notices below it.
    if (error.isEmpty()) {
        show_outcome("録画を削除しました。");
        status_label->setText(QString());
    } else if (device_deleted) {
        show_outcome("端末からは削除しました。PCの確認用コピーを削除できませんでした。");
        status_label->setText(QString());
    } else if (changed_problem) {
        show_outcome(error);
        status_label->setText(QString());
    } else {
        status_label->setText(error);
    }
    if (!device_deleted) refresh_recordings(false);
    update_controls();
    if (closing) {
        close();
        return;
    }
    // The device is read again, unless a site switch or sign-out waited (the switch reads it for its own
    // site) or approvals wait: their uploads retire the device originals with this reading's device sources,
    // which a new reading would take from them. The queue then goes on.
    if ((device_deleted || changed_problem) && device_transport && !pending_profile && !logout_pending &&
        upload_queue.waiting() == 0)
        start_import();
    run_next_upload();
    update_controls();
    complete_site_switch();
}

bool ImportWindow::start_pending_discard() {
    if (!pending_discard || closing || upload_running || job_kind) return false;
    const DiscardedItem item = *pending_discard;
    pending_discard.reset();
    perform_discard(item);
    return true;
}

void ImportWindow::show_recording_folder() {
    if (const auto recording = selected_recording()) {
        try {
            reveal_folder(read_recording(recording->path).path);
        } catch (const std::exception& failure) {
            refresh_recordings(true);
            status_label->setText(qs(failure_text(failure)));
        }
    } else if (const auto problem = selected_problem(); problem && problem->path) {
        try {
            reveal_folder(*problem->path);
        } catch (const std::exception& failure) {
            status_label->setText(qs(failure_text(failure)));
        }
    }
}

void ImportWindow::open_drive() {
    if (!profile) return;
    const QUrl page(qs(profile->api_base_url + "/evidence/sites/" + profile->site_id + "/approved-data"));
    if (!QDesktopServices::openUrl(page)) {
        status_label->setText(
            "Google Driveを開けませんでした。ブラウザから事業所のGoogle Driveを開いてください。");
    }
}

void ImportWindow::closeEvent(QCloseEvent* event) {
    if (busy || upload_running) {
        // Uploads running or waiting are asked about first; once closing, every later request just waits.
        if (!closing && !interrupted && (upload_record || upload_queue.pending()) &&
            !confirm_close_with_uploads()) {
            event->ignore();
            return;
        }
        closing = true;
        cancel_event->set();
        upload_cancel_event->set();
        approval_cancel_event->set();
        save_queue();
        status_label->setText("現在の作業を中止して閉じています…");
        update_controls();
        event->ignore();
        return;
    }
    preview->clear();
    refresh_timer->stop();
    connection_timer->stop();
    e2_usb_timer->stop();
    stop_e2_wifi_receiver();
    try {
        account->close();
    } catch (const std::exception&) {
    }
    if (workspace) {
        try {
            workspace->close();
        } catch (const std::exception&) {
            // The work area stays; its lock is released all the same, and nothing of an upload is lost.
        }
    }
    event->accept();
}

}  // namespace merovane
