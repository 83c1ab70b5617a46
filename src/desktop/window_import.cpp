// The import job: one device sync session per press of the re-check button (or an E2 appearing on USB), run
// on a worker while the window stays usable. Every report carries the run's attempt number and reports of a
// superseded run are dropped; a failed or abandoned run puts the previous list back. After a run the pinned
// transport is watched, and a lost device drops its sources at once.
#include <utility>

#include "core/adb.h"
#include "desktop/import_window.h"
#include "desktop/notice_label.h"
#include "desktop/video_preview.h"
#include "e2/usb_device.h"
#include "platform/thread_name.h"

namespace merovane {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr const char* LOST_NOTICE = "端末との接続が切れました。再接続を待っています…";
// When nothing is looked for on its own (a custom importer), the person plugs back and presses the button.
constexpr const char* GLASSES_LOST_NOTICE =
    "端末との接続が切れました。USBケーブルをつなぎ直してから「端末を再確認」を押してください。";
constexpr const char* LOST_DURING_UPLOAD_NOTICE =
    "端末との接続が切れました。アップロードを続けています。端末上の原本は再接続後に削除します。";
constexpr const char* CANCELLED_NOTICE = "確認を中止しました。もう一度「端末を再確認」を押してください。";
constexpr const char* IMPORT_UNEXPECTED_MESSAGE =
    "端末の録画を読み込めませんでした。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";
// An E2 found by the USB poll whose reading failed: the next reading by itself waits longer each time.
constexpr const char* E2_RETRY_NOTICE =
    "E2は %1 秒後にもう一度自動で読み込みます。すぐに読み込むときは「端末を再確認」を押してください。";
constexpr const char* RESUME_NOTICE =
    "中断したアップロードを再開できます。録画を確認して「提供を承認」を押してください。";

bool finished_state(ClipState state) {
    return state == ClipState::ready || state == ClipState::drive_saved ||
           state == ClipState::cleanup_pending || state == ClipState::error;
}

}  // namespace

// The end-of-run message: one line with the session's counts, then the parts that need the person, in a
// fixed order, joined by " ／ ". It stays: a person who looked away still learns what the run found.
// 要確認 counts every recording the run left for the person, the originals it could not retire included: each
// is a problem row of the list, so new, already imported and 要確認 add up to the list's count.
QString sync_summary_text(const SyncSummary& summary, const std::string& completion_error) {
    QStringList parts;
    const int problems = summary.incomplete + summary.rejected + summary.failed + summary.cleanup_pending;
    parts << QString(
                 "録画の確認が終わりました（新規 %1 件・取り込み済み %2 件・要確認 %3 件・"
                 "Drive保存済みで端末から削除 %4 件）")
                 .arg(summary.imported)
                 .arg(summary.existing)
                 .arg(problems)
                 .arg(summary.cleaned);
    if (summary.incomplete > 0)
        parts << QString("保存未完了 %1 件。不要な録画は選んで削除できます。").arg(summary.incomplete);
    if (summary.rejected > 0)
        parts << QString("取込対象外 %1 件。残存データと診断記録をPCへ回収しました。").arg(summary.rejected);
    if (summary.failed > 0) parts << QString("取り込みエラー %1 件").arg(summary.failed);
    if (summary.cleanup_pending > 0)
        parts << "端末上の原本を自動削除できなかった録画があります。端末を接続すると再試行します。";
    if (summary.local_cleanup_pending > 0)
        parts << "PCのコピーを削除できなかった録画があります。保存先を確認してください。";
    if (summary.discard_pending > 0)
        parts << "削除が終わっていない録画があります。端末を再確認してください。";
    if (!completion_error.empty()) parts << qs(completion_error);
    return parts.join(" ／ ");
}

void ImportWindow::start_import() {
    if (!screen_state().can_connect() || !profile || !recordings_root) return;
    e2_import_connection.reset();  // the E2 poll names the transport of the readings it starts
    const auto selected = selected_recording();
    records_before_import = ImportSnapshot{
        all_records,  recording_names, blocked_names, selected ? std::optional(selected->path) : std::nullopt,
        drive_synced, completion_error};
    const int attempt = ++import_attempt;
    cancel_event = std::make_shared<CancelEvent>();
    ignore_import_progress = false;

    busy = true;
    forget_device();
    set_connection_status("checking");

    device_sources.clear();
    uploaded_unit_ids.clear();
    recording_names.clear();
    job_kind = "import";
    refresh_timer->stop();
    library_dirty = false;
    progress_states.clear();
    upload_queue.forget_done();  // the device is read again: what was finished is no longer listed
    all_records.clear();
    drive_synced = false;
    completion_error.clear();
    refresh_recordings(false);

    progress->setRange(0, 0);
    progress->show();
    import_counter_text.clear();
    import_detail_text.clear();
    copy_rate_name.clear();
    copy_rate.reset();
    status_label->setText("USB接続を確認しています…");
    update_controls();

    join_worker();
    ImportRequest request;
    request.profile = *profile;
    request.recordings_root = *recordings_root;
    request.cancel = cancel_event.get();
    ImportSignals* hub = signals_hub;
    request.on_log = [hub, attempt](const std::string& text) { emit hub->import_log(attempt, qs(text)); };
    request.on_clip = [hub, attempt](const ClipProgress& clip) { emit hub->clip(attempt, clip); };
    request.on_source = [hub, attempt](const DeviceSourceHandle& source) {
        emit hub->source(attempt, source);
    };
    request.on_device = [hub, attempt](const DeviceTransport& transport, const std::string& root) {
        emit hub->device(attempt, transport, qs(root));
    };
    request.on_drive_checked = [hub, attempt](const DriveRecordings& found, const std::string& error) {
        emit hub->drive_checked(attempt, found, qs(error));
    };
    request.drive_reader = [site = *profile, cancel = cancel_event, read = drive_reader,
                            factory = gateway_factory](const std::set<std::string>& unit_ids) {
        return read(site, unit_ids, cancel.get(), factory(site));
    };
    worker.emplace([request = std::move(request), run = importer, cancel = cancel_event, hub, attempt] {
        platform::set_current_thread_name("merovane-usb-import");
        try {
            SyncSummaryHandle summary = run(request);
            emit hub->done(attempt, summary, QString(), false);
        } catch (const ImportCancelled&) {
            emit hub->done(attempt, nullptr, QString(), true);
        } catch (const ImportFailure& failure) {
            emit hub->done(attempt, nullptr, qs(failure.message()), false);
        } catch (const std::exception&) {
            emit hub->done(attempt, nullptr, qs(IMPORT_UNEXPECTED_MESSAGE), false);
        }
        (void)cancel;
    });
}

void ImportWindow::show_log(const QString& text) {
    // During an import the step shows below the counter, so a long step is never a frozen line.
    if (busy && job_kind == "import" && !progress_states.empty()) {
        import_detail_text = text;
        show_import_notice();
        return;
    }
    status_label->setText(text);
}

void ImportWindow::show_import_notice() {
    QStringList lines;
    if (!import_counter_text.isEmpty()) lines << import_counter_text;
    if (!import_detail_text.isEmpty()) lines << import_detail_text;
    if (!lines.isEmpty()) status_label->setText(lines.join("\n"));
}

QString transfer_text(std::uint64_t done, std::uint64_t total, const TransferRate& rate) {
    QString text = byte_text(done) + " / " + byte_text(total);
    if (const auto speed = rate.bytes_per_second()) {
        text += "・" + byte_text(static_cast<std::uint64_t>(*speed)) + "/秒";
        if (const auto left = rate.seconds_left(total))
            text += "・" + QString::fromStdString(time_left_text(*left));
    }
    return text;
}

void ImportWindow::clip_progress(const ClipProgress& report) {
    if (ignore_import_progress) return;
    const auto selected = selected_recording();
    const auto selected_issue = selected ? std::nullopt : selected_problem();
    progress_states.set(report);
    const bool importing = busy && job_kind == "import";
    if (report.total > 0 && importing) {
        // The bar moves with the bytes of the recording being copied, not only from one recording to the
        // next: a large recording would otherwise hold it still for minutes.
        // Checking the copy comes after all its bytes arrived: the bar stays where the copy left it.
        int hundredths = finished_state(report.state) || report.state == ClipState::verifying ? 100 : 0;
        if (report.state == ClipState::importing && report.bytes_total > 0) {
            if (copy_rate_name != report.name) {
                copy_rate_name = report.name;
                copy_rate.reset();
            }
            copy_rate.add(report.bytes_done, TransferRate::Clock::now());
            hundredths =
                static_cast<int>(std::min(report.bytes_done, report.bytes_total) * 100 / report.bytes_total);
            import_detail_text =
                "コピー中 " + transfer_text(report.bytes_done, report.bytes_total, copy_rate);
        }
        progress->setRange(0, report.total * 100);
        progress->setValue((report.position - 1) * 100 + hundredths);
        import_counter_text = QString("録画を確認中 %1 / %2").arg(report.position).arg(report.total);
        show_import_notice();
    }
    if (report.path && (report.state == ClipState::ready || report.state == ClipState::error)) {
        try {
            recording_names[read_recording(*report.path).unit_id] = report.name;
        } catch (const std::exception&) {
            // An unreadable folder is listed by its device name; the rebuild reports nothing more.
        }
    }
    if (report.state == ClipState::error) {
        blocked_names.insert(report.name);
        const bool shown = (selected && recording_name_of(*selected) == report.name) ||
                           (selected_issue && selected_issue->name == report.name);
        if (shown) {
            preview->clear();
            update_controls();
        }
    } else if (report.state == ClipState::ready) {
        blocked_names.erase(report.name);
    }
    if (report.state == ClipState::ready || report.state == ClipState::error ||
        report.state == ClipState::drive_saved) {
        library_dirty = true;
    }
    if (importing) return;
    if (!refresh_timer->isActive()) refresh_timer->start();
}

void ImportWindow::source_available(const DeviceSourceHandle& source) {
    if (ignore_import_progress || !source || uploaded_unit_ids.count(source->unit_id)) return;
    device_sources[source->unit_id] = DeviceSourceEntry{source->name, source};
    recording_names[source->unit_id] = source->name;
    device_connected = true;
    set_connection_status("connected");
    if (const auto* adb = dynamic_cast<const Adb*>(source->adb.get())) {
        const std::vector<std::string> selector = adb->selector();
        std::string transport_id;
        if (selector.size() == 2 && selector[0] == "-t") transport_id = selector[1];
        device_transport = DeviceTransport{adb->executable().string(), transport_id, source->serial};
        connection_timer->start();
    }
    const ClipProgress* entry = progress_states.find(source->name);
    if (entry && entry->state == ClipState::ready && !refresh_timer->isActive()) refresh_timer->start();
    update_controls();
}

void ImportWindow::device_available(const DeviceTransport& transport, const QString& root) {
    if (!(busy && job_kind == "import") || closing || ignore_import_progress) return;
    device_transport = transport;
    device_root = root.toStdString();
    device_connected = true;
    // A device is pinned again: glasses lost earlier are no longer waited for.
    lost_glasses_serial.reset();
    set_connection_status("connected");
    connection_timer->start();
    update_controls();
}

void ImportWindow::drive_checked(const QString& error) {
    const bool importing = busy && job_kind == "import";
    if (ignore_import_progress && importing) return;
    drive_synced = error.isEmpty();
    completion_error = error.toStdString();
    if (importing) return;
    if (!error.isEmpty()) {
        status_label->setText(error);
    } else {
        for (const auto& [unit_id, state] : upload_states) {
            if (state == "アップロードを再開できます") {
                status_label->setText(RESUME_NOTICE);
                break;
            }
        }
    }
    refresh_recordings(false);
    update_controls();
}

void ImportWindow::flush_progress() {
    const bool rescan = library_dirty;
    library_dirty = false;
    refresh_recordings(rescan);
}

void ImportWindow::forget_device() {
    device_connected = false;
    device_transport.reset();
    device_root.reset();
    connection_timer->stop();
    set_connection_status("disconnected");
    show_other_site_recordings(0);
}

void ImportWindow::import_finished(const SyncSummaryHandle& summary, const QString& error, bool cancelled) {
    const bool waiting_for_device = cancelled && ignore_import_progress && auto_detect_e2;
    const bool found_by_itself = found_again_by_itself();  // asked before the device is forgotten below
    const std::optional<std::string> e2_connection = std::exchange(e2_import_connection, std::nullopt);
    std::optional<std::chrono::seconds> e2_wait;
    if (summary) {
        e2_retry.reset();
    } else if (e2_connection && !cancelled && !error.isEmpty()) {
        e2_wait = e2_retry.failed(*e2_connection, RetryDelay::Clock::now());
    }
    busy = upload_running;
    job_kind.reset();
    join_worker();
    refresh_timer->stop();
    library_dirty = false;
    progress->hide();

    bool restored_with_rows = false;
    bool restored = false;
    if (!summary && !pending_discard) {
        progress_states.clear();
        drive_synced = false;
        device_sources.clear();
        recording_names.clear();
        forget_device();
        restored = true;
        restored_with_rows = restore_records_before_import(ignore_import_progress);
    } else if (summary) {
        device_sources.clear();
        for (const auto& [unit_id, source] : summary->sources) {
            if (uploaded_unit_ids.count(unit_id) || !source) continue;
            device_sources[unit_id] = DeviceSourceEntry{source->name, source};
            recording_names[unit_id] = source->name;
        }
        device_transport = summary->transport;
        device_root = summary->device_root;
        device_connected = true;
        show_other_site_recordings(summary->other_site_recordings);
        set_connection_status("connected");
        if (device_transport) {
            connection_timer->start();
            // A cable pulled during the run usually ends it with a summary: ask at once, so the window never
            // goes on calling a gone device connected.
            check_connection();
        }
    } else {
        device_connected = device_transport.has_value();
        set_connection_status(device_connected ? "connected" : "disconnected");
    }
    (void)restored;
    refresh_recordings(!restored_with_rows);
    records_before_import.reset();
    ignore_import_progress = false;

    if (closing) {
        close();
        return;
    }
    if (!error.isEmpty()) {
        QString text = "録画を取り込めませんでした。\n" + error;
        if (e2_wait) text += "\n" + QString(E2_RETRY_NOTICE).arg(e2_wait->count());
        status_label->setText(text);
    } else if (waiting_for_device) {
        status_label->setText(found_by_itself ? LOST_NOTICE : GLASSES_LOST_NOTICE);
    } else if (cancelled || !summary) {
        status_label->setText(CANCELLED_NOTICE);
    } else {
        status_label->setText(sync_summary_text(*summary, completion_error));
    }
    update_controls();
    // A discard confirmed during the run starts now, unless it still waits for a running upload.
    if (start_pending_discard()) return;
    if (pending_discard) status_label->setText(DISCARD_AFTER_UPLOAD_NOTICE);
    complete_site_switch();
}

bool ImportWindow::restore_records_before_import(bool restore_verification) {
    if (!records_before_import) return false;
    const ImportSnapshot snapshot = *records_before_import;
    all_records = snapshot.all_records;
    recording_names = snapshot.recording_names;
    blocked_names = snapshot.blocked_names;
    if (restore_verification) {
        drive_synced = snapshot.drive_synced;
        completion_error = snapshot.completion_error;
    }
    refresh_recordings(false);
    if (snapshot.selected_path) {
        for (int row = 0; row < recording_list->count(); ++row) {
            const QVariant path = recording_list->item(row)->data(PATH_ROLE);
            if (path.isValid() &&
                std::filesystem::path(path.toString().toStdU16String()) == *snapshot.selected_path) {
                recording_list->setCurrentRow(row);
                break;
            }
        }
    }
    return !snapshot.all_records.empty();
}

void ImportWindow::check_connection() {
    if (!device_transport || connection_check_running || closing) return;
    connection_check_running = true;
    helpers.start("merovane-usb-check",
                  [transport = *device_transport, probe = transport_probe, hub = signals_hub] {
                      bool connected = false;
                      try {
                          connected = probe(transport);
                      } catch (const std::exception&) {
                      }
                      emit hub->connection_checked(transport, connected);
                  });
}

void ImportWindow::connection_checked(const DeviceTransport& transport, bool connected) {
    connection_check_running = false;
    if (!device_transport || !(transport == *device_transport) || closing || connected) return;
    connection_timer->stop();
    device_transport.reset();
    device_connected = false;
    device_sources.clear();
    set_connection_status("disconnected");
    show_other_site_recordings(0);
    // Glasses are waited for under their serial; an E2 is found by the E2 poll.
    if (auto_detect_e2 && !(device_root && *device_root == e2::ROOT)) lost_glasses_serial = transport.serial;
    if (busy && job_kind == "import") {
        ignore_import_progress = true;
        cancel_event->set();
        progress_states.clear();
        refresh_timer->stop();
        library_dirty = false;
        restore_records_before_import(true);
    }
    if (auto_detect_e2 && profile && !e2_usb_timer->isActive()) e2_usb_timer->start();
    update_controls();
    status_label->setText(upload_running            ? LOST_DURING_UPLOAD_NOTICE
                          : found_again_by_itself() ? LOST_NOTICE
                                                    : GLASSES_LOST_NOTICE);
}

bool ImportWindow::found_again_by_itself() const {
    // An E2 is looked for on USB by the window itself, and lost glasses by their serial; with a custom
    // importer nothing is looked for, and the person presses the re-check button.
    return auto_detect_e2 && ((device_root && *device_root == e2::ROOT) || lost_glasses_serial.has_value());
}

}  // namespace merovane
