// Sign-in, session restore, the site menu, site switching and sign-out; the two hand-shakes by which a worker
// asks the user-interface thread to open the browser or to confirm an approval; and the site's device
// sources beside the re-check button: E2 polling over USB and the E2 Wi-Fi receiver.
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <chrono>
#include <system_error>

#include "core/adb.h"
#include "desktop/icons.h"
#include "desktop/import_window.h"
#include "desktop/notice_label.h"
#include "desktop/video_preview.h"
#include "e2/usb_device.h"
#include "e2/wifi_config.h"
#include "platform/thread_name.h"
#include "service/upload_state.h"

namespace merovane {

namespace {

// Sign-in, restore, upload recovery and USB detection run on named worker threads that report
// through signals_hub, and handlers such as login_finished and e2_usb_detected take the results
// into the window. A successful login leads to set_profile, directly for one site or after the
// site question, and set_profile rebuilds the state that belongs to one site. busy and job_kind
// keep window jobs from overlapping; a switch or sign-out asked for during running work is parked
// in pending_profile or logout_pending until complete_site_switch picks it up. In both hand-shakes
// the worker polls a shared Handshake while the other side fills in result and then sets done.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr const char* LOGIN_OPENING_NOTICE = "Merovaneへのログイン画面を開いています…";
constexpr const char* RESTORE_NOTICE = "前回のログインを確認しています…";
constexpr const char* SITE_BUSY_MESSAGE = "現在の作業が終わってから事業所を変更してください。";
constexpr const char* CONNECT_GUIDE = "端末をUSB-Cでつなぎ、「端末を再確認」を押してください。";
constexpr const char* RESUMABLE_STATE = "アップロードを再開できます";
constexpr const char* QUEUE_SWITCH_NOTICE =
    "アップロード中の録画が終わり次第、事業所を切り替えます。"
    "待機中の録画は、この事業所に戻ると再開できます。";
constexpr const char* QUEUE_LOGOUT_NOTICE =
    "アップロード中の録画が終わり次第、ログアウトします。"
    "待機中の録画は、次にログインしたときに再開できます。";
constexpr const char* RECOVERY_NOTICE = "中断したアップロードの保存状況を確認しています…";
constexpr const char* RECOVERY_READ_MESSAGE =
    "Google Driveの録画情報を読み込めませんでした。もう一度接続してください。";
constexpr const char* RESTORE_FAILED_MESSAGE =
    "ログイン状態を確認できませんでした。しばらくしてからやり直してください。";
constexpr const char* LOGOUT_NOTICE =
    "ログアウトしました。画面上部の「SMSでログイン」から再ログインしてください。";
constexpr const char* WIFI_START_MESSAGE =
    "E2のWi-Fi受信を開始できませんでした。受信設定のポートとPCの保存先を確認してください。";
constexpr const char* WIFI_RECEIVED_NOTICE = "E2からWi-Fiで録画を受信しました。";

// The scheme, host and port of an address; two addresses share an origin when these agree.
QString origin_of(const QUrl& url) {
    // An https address without a port counts as port 443, so it matches the same host written with
    // 443 but not with 8443. Other schemes fall back to 80. Scheme and host are lowered because
    // their case carries no meaning.
    return url.scheme().toLower() + "://" + url.host().toLower() + ":" +
           QString::number(url.port(url.scheme().toLower() == "https" ? 443 : 80));
}

// Waits for the user-interface thread's answer in 0.1 s slices; false as soon as `give_up` holds.
bool wait_for_answer(const HandshakeHandle& handshake, const std::function<bool()>& give_up) {
    // The answer is tested before give_up, so one that arrives within a slice is taken even if the
    // window began closing meanwhile. A close or cancel is noticed about 0.1 s later at most. The
    // handshake is shared, so an answer that comes after the worker has left still has a valid
    // place to go.
    while (!handshake->done.wait_for(std::chrono::milliseconds(100))) {
        if (give_up()) return false;
    }
    return true;
}

}  // namespace

// Runs body on a new named thread, after clearing away the helpers that have ended, so repeated
// USB detections do not pile up entries. entries_ has no lock here, so start and join_all must not
// run at the same time. An exception leaving body would end the process; callers catch inside it.
void HelperThreads::start(const std::string& name, std::function<void()> body) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // The flag is the last thing a helper sets, so this join waits only for the thread's exit,
        // not for its work.
        if (it->done->load()) {
            it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    // Shared between the entry and the thread, so the flag stays valid for whichever of them lasts
    // longer.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([name, body = std::move(body), done] {
        platform::set_current_thread_name(name);
        body();
        done->store(true);
    });
    entries_.push_back({std::move(thread), done});
}

// Waits for helpers without cancelling them, so it can take as long as their slowest read.
void HelperThreads::join_all() {
    for (Entry& entry : entries_) {
        if (entry.thread.joinable()) entry.thread.join();
    }
    entries_.clear();
}

// Joins the account's site with the API origin it is served from; open_drive later builds the
// site's page address from that origin.
SiteProfile ImportWindow::site_profile(const AccountSite& site) const {
    return SiteProfile{site.id, site.name, account->api_origin()};
}

void ImportWindow::start_login() {
    if (busy || closing) return;
    // Set before the worker starts and cleared in login_finished, so a second login, a restore or
    // a USB detection is turned away in between.
    busy = true;
    job_kind = "login";
    // Each login gets a fresh event, since one set for an earlier job would cancel this one at
    // once. The worker keeps its own handle to it.
    cancel_event = std::make_shared<CancelEvent>();
    status_label->setText(LOGIN_OPENING_NOTICE);
    progress->setRange(0, 0);
    progress->show();
    update_controls();
    // The previous worker is joined before emplace replaces it: destroying a std::thread that is
    // still joinable ends the process.
    join_worker();
    worker.emplace([this, account = account, cancel = cancel_event, hub = signals_hub] {
        platform::set_current_thread_name("merovane-login");
        try {
            LoginResult result =
                account->login([this](const std::string& url) { return open_browser(url); }, cancel.get());
            emit hub->login_done(LoginOutcome(std::move(result)), QString());
        } catch (const ImportFailure& failure) {
            // No result with a text means failure; login_finished reads no result without a text
            // as simply signed out.
            emit hub->login_done(std::nullopt, qs(failure.message()));
        } catch (const std::exception&) {
            emit hub->login_done(std::nullopt, qs(LOGIN_COMPLETE_MESSAGE));
        }
    });
}

void ImportWindow::restore_session() {
    if (busy || closing) return;
    try {
        // Without a stored session there is nothing to confirm, so the window stays idle and no
        // worker starts.
        if (!account->store().load()) return;
    } catch (const ImportFailure& failure) {
        status_label->setText(qs(failure.message()));
        return;
    }
    busy = true;
    job_kind = "restore";
    status_label->setText(RESTORE_NOTICE);
    progress->setRange(0, 0);
    progress->show();
    update_controls();
    join_worker();
    worker.emplace([account = account, hub = signals_hub] {
        platform::set_current_thread_name("merovane-restore-session");
        try {
            emit hub->login_done(account->current(), QString());
        } catch (const ImportFailure& failure) {
            emit hub->login_done(std::nullopt, qs(failure.message()));
        } catch (const std::exception&) {
            // The restore must end whatever went wrong, or the window would stay authenticating.
            emit hub->login_done(std::nullopt, qs(RESTORE_FAILED_MESSAGE));
        }
    });
}

// Ends both login and restore. busy is cleared first because set_profile refuses to run while it
// is set, and closeEvent would only put the close off again.
void ImportWindow::login_finished(const LoginOutcome& result, const QString& error) {
    busy = false;
    job_kind.reset();
    join_worker();
    progress->hide();
    // closeEvent turned the close request down while the worker ran, so the close is asked for
    // again now that nothing is running.
    if (closing) {
        close();
        return;
    }
    if (!error.isEmpty()) {
        status_label->setText(error);
        update_controls();
        return;
    }
    if (!result) {
        status_label->setText(SIGNED_OUT_NOTICE);
        update_controls();
        return;
    }
    sites = result->sites;
    account_last4 = result->phone_last4;
    // One site is taken without asking; with more, the person says which one this PC works for.
    if (sites.size() > 1) {
        ask_for_site();
    } else {
        use_site(sites.front());
    }
}

// Moves the window to a site, in an order that matters: writers and readers of the old folders
// stop first, then the paths change, then the per-site state is emptied and refilled from disk.
// Throws ImportFailure while a job runs, before touching anything.
void ImportWindow::set_profile(const SiteProfile& site) {
    if (busy) throw ImportFailure(SITE_BUSY_MESSAGE);
    // The receiver was built with the old site's id and folders, so it is closed before either
    // changes.
    stop_e2_wifi_receiver();
    // Only a real change of site resets the work area; taking the same site again keeps its files.
    // The preview lets go of its video before the reset.
    if (workspace && profile && profile->site_id != site.site_id) {
        preview->clear();
        data_root = workspace->reset();
    }
    // Asked before profile and the site's lists change, so a failure here leaves the previous
    // profile in place.
    const std::filesystem::path directory = recordings_directory(site.site_id, data_root);

    preview->clear();
    profile = site;
    // What was read from the device was read for the old site. The connection is forgotten here,
    // and apply_site starts a new import if one is wanted.
    device_transport.reset();
    device_root.reset();
    device_connected = false;
    connection_timer->stop();
    set_connection_status("disconnected");
    show_other_site_recordings(0);
    recordings_root = directory;

    progress_states.clear();
    device_sources.clear();
    uploaded_unit_ids.clear();
    recording_names.clear();
    blocked_names.clear();
    upload_states.clear();
    all_records.clear();
    upload_record.reset();
    drive_synced = false;
    completion_error.clear();
    upload_status_label->hide();
    upload_progress_bar->hide();

    site_label->setText(qs(site.site_name));
    site_label->setIcon(icon("chevron-down", DEFAULT_ICON_COLOR, 16));
    site_label->setIconSize(QSize(16, 16));
    // Right-to-left layout puts the chevron after the site's name instead of before it.
    site_label->setLayoutDirection(Qt::RightToLeft);

    // The next step shows until something else is said: a person who just signed in learns what to do.
    forget_outcome();
    status_label->setText(CONNECT_GUIDE);

    std::set<std::string> pending;
    try {
        // A list of unfinished uploads that can't be read counts as empty: the site still opens,
        // without resumable rows or a recovery check.
        pending = pending_unit_ids(site, *data_root / "uploads");
    } catch (const ImportFailure&) {
    }
    if (!pending.empty()) {
        std::vector<Recording> found;
        try {
            found = scan_recordings(directory);
        } catch (const ImportFailure&) {
        } catch (const std::filesystem::filesystem_error&) {
        }
        for (const Recording& record : found) {
            // Only unfinished uploads whose recording is still on this PC get a row. With A and B
            // pending and only A found, A is shown as resumable, while Drive is still asked about
            // both below.
            if (!pending.count(record.unit_id)) continue;
            ClipProgress entry;
            entry.name = record.unit_id;
            entry.path = record.path;
            entry.state = ClipState::ready;
            entry.unit_id = record.unit_id;
            progress_states.set(entry);
            upload_states[record.unit_id] = RESUMABLE_STATE;
        }
    }
    refresh_recordings(true);

    if (!pending.empty()) {
        status_label->setText(RECOVERY_NOTICE);
        // The number travels with the answer, so a late result can be told from that of a newer
        // attempt.
        const int attempt = ++import_attempt;
        helpers.start("merovane-drive-recovery", [site, pending, attempt, reader = drive_reader,
                                                  factory = gateway_factory, hub = signals_hub] {
            // Nothing can set this local event, so the recovery read runs to its own end.
            const CancelEvent never;
            try {
                const DriveRecordings found = reader(site, pending, &never, factory(site));
                emit hub->drive_checked(attempt, found, QString());
            } catch (const ImportFailure& failure) {
                emit hub->drive_checked(attempt, {}, qs(failure.message()));
            } catch (const std::exception&) {
                emit hub->drive_checked(attempt, {}, qs(RECOVERY_READ_MESSAGE));
            }
        });
    }
    restore_queue();
    // Needs profile, recordings_root and data_root, and does nothing when one is missing, so it
    // comes after they are set.
    start_e2_wifi_receiver();
    if (auto_detect_e2) e2_usb_timer->start();
    update_controls();
}

void ImportWindow::switch_profile(const SiteProfile& site) {
    if (profile && site.site_id == profile->site_id) return;
    if (!screen_state().can_switch_site()) return;
    forget_outcome();
    // An import still under way counts as a connected device, so a switch in the middle of one
    // reads the device again for the new site.
    const bool reconnect = device_connected || job_kind == "import";
    if (busy) {
        // The person's latest choice stands: a sign-out asked for earlier in the same upload gives way to it.
        logout_pending = false;
        // The latest choice replaces an earlier one: picking B and then C during one job switches
        // straight to C.
        pending_profile = site;
        reconnect_after_switch = reconnect;
        if (job_kind == "import") {
            // An import is stopped because it reads for the site being left; an upload is allowed
            // to finish.
            cancel_event->set();
            status_label->setText("取り込みを中止し、事業所を切り替えています…");
        } else if (upload_running) {
            // The running upload finishes; the approvals still waiting stay remembered for this site.
            queue_held = true;
            status_label->setText(QUEUE_SWITCH_NOTICE);
        } else {
            status_label->setText("現在の操作が終わり次第、事業所を切り替えます。");
        }
        update_controls();
        return;
    }
    apply_site(site, reconnect);
}

// Makes `site` the window's site; on success reads the device again for it when one was connected.
void ImportWindow::apply_site(const SiteProfile& site, bool reconnect) {
    try {
        set_profile(site);
    } catch (const ImportFailure& failure) {
        status_label->setText(qs(failure.message()));
        update_controls();
        return;
    }
    // set_profile clears device_connected, so the caller has to work out reconnect before the
    // switch.
    if (reconnect) start_import();
}

// Called when a job has ended, to carry out what was asked for during it. A waiting sign-out comes
// before a waiting switch, and both stay parked while anything still runs or the window is
// closing.
void ImportWindow::complete_site_switch() {
    if (logout_pending && !busy && !closing) {
        logout_pending = false;
        logout();
        return;
    }
    if (!pending_profile || busy || closing) return;
    const SiteProfile site = *pending_profile;
    const bool reconnect = reconnect_after_switch;
    // The request is copied and cleared before it is applied, because applying it may start an
    // import whose end must not repeat the switch.
    pending_profile.reset();
    reconnect_after_switch = false;
    apply_site(site, reconnect);
}

void ImportWindow::show_site_menu() {
    if (!profile) {
        // Signed in without a site (the question was cancelled): ask again rather than sign in again.
        if (sites.empty()) {
            start_login();
        } else {
            ask_for_site();
        }
        return;
    }
    auto* menu = new QMenu(this);
    // The menu is built anew at each opening from the current sites and deletes itself when
    // closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(
        "QMenu { background: #ffffff; border: 1px solid #deded9; padding: 8px; }"
        "QMenu::item { padding: 9px 24px; }"
        "QMenu::item:selected { background: #f3f5ec; }");
    QAction* who = menu->addAction(account_last4 ? qs("SMSアカウント · 末尾" + *account_last4)
                                                 : QString("SMSアカウントでログイン中"));
    who->setEnabled(false);
    menu->addSeparator();
    for (const AccountSite& site : sites) {
        QAction* entry = menu->addAction(qs(site.name));
        entry->setCheckable(true);
        if (site.id == profile->site_id) {
            entry->setChecked(true);
            entry->setEnabled(false);
        } else {
            // Copied into the action's handler, which runs after this loop has ended.
            const SiteProfile target = site_profile(site);
            connect(entry, &QAction::triggered, this, [this, target] { switch_profile(target); });
        }
    }
    menu->addSeparator();
    QAction* out = menu->addAction(icon("log-out", DEFAULT_ICON_COLOR, 18), "ログアウト");
    connect(out, &QAction::triggered, this, [this] { logout(); });
    menu->addSeparator();
    // These two actions are only shown here: QMenu does not take ownership of an action passed to
    // it, so they outlive the menu.
    menu->addAction(folder_button);
    menu->addAction(drive_button);
    menu->popup(site_label->mapToGlobal(site_label->rect().bottomLeft()));
}

// Signs out and empties the window. During an upload the request is parked for
// complete_site_switch; during another job it is ignored. A failure of the account or the work
// area does not stop the rest of the clearing.
void ImportWindow::logout() {
    if (busy) {
        // Signing out waits for the running upload; the approvals still waiting stay remembered.
        if (upload_running && !closing) {
            logout_pending = true;
            queue_held = true;
            status_label->setText(QUEUE_LOGOUT_NOTICE);
            update_controls();
        }
        return;
    }
    forget_outcome();
    stop_e2_wifi_receiver();
    e2_usb_timer->stop();
    QString failure_message;
    try {
        account->logout();
    } catch (const ImportFailure& failure) {
        failure_message = qs(failure.message());
    }
    // The receiver is already closed and the preview now lets go of its video, so neither uses the
    // work area while it is reset.
    preview->clear();
    if (workspace) {
        try {
            data_root = workspace->reset();
        } catch (const ImportFailure& failure) {
            // The first failure is the one shown; a later one does not replace it.
            if (failure_message.isEmpty()) failure_message = qs(failure.message());
        }
    }
    profile.reset();
    sites.clear();
    account_last4.reset();
    lost_glasses_serial.reset();
    forget_device();
    recordings_root.reset();
    records.clear();
    all_records.clear();
    progress_states.clear();
    device_sources.clear();
    uploaded_unit_ids.clear();
    recording_names.clear();
    blocked_names.clear();
    upload_states.clear();
    upload_queue.clear();  // what still waits stays in the site's remembered queue
    queued_records.clear();
    queue_held = false;
    queue_paused = false;
    // Runs after the lists and the recordings folder are cleared, so the rebuilt view has nothing
    // of the old site to show.
    refresh_recordings(false);
    site_label->setText("SMSでログイン");
    site_label->setIcon(QIcon());
    status_label->setText(failure_message.isEmpty() ? QString(LOGOUT_NOTICE) : failure_message);
    update_controls();
}

// Worker side of the browser hand-shake. It blocks its caller until show_browser answers, so
// calling it on the user-interface thread would hold up the very answer it waits for. Closing the
// window counts as not opened.
bool ImportWindow::open_browser(const std::string& address) {
    auto handshake = std::make_shared<Handshake>();
    emit signals_hub->browser_requested(qs(address), handshake);
    if (!wait_for_answer(handshake, [this] { return closing.load(); })) return false;
    return handshake->result.value("opened", false).toBool();
}

// Answers on each path, including a refused address or an exception, since the worker would
// otherwise wait until the window closes.
void ImportWindow::show_browser(const QString& address, const HandshakeHandle& handshake) {
    bool opened = false;
    try {
        const QUrl url(address);
        const QUrl service(qs(account->api_origin()));
        // Only sign-in pages on the service's own origin are opened.
        if (!closing && url.isValid() && origin_of(url) == origin_of(service)) {
            opened = QDesktopServices::openUrl(url);
        }
    } catch (const std::exception&) {
        opened = false;
    }
    // The result is written before done is set, because the worker reads it as soon as it wakes.
    handshake->result["opened"] = opened;
    handshake->done.set();
}

bool ImportWindow::confirm_approval(const ApprovalDetails& details,
                                    const std::shared_ptr<CancelEvent>& cancel) {
    // Spares the person a question whose answer could no longer be used.
    if (closing || cancel->is_set()) return false;
    auto handshake = std::make_shared<Handshake>();
    // The details cross threads as plain Qt values, which show_approval_confirmation reads back by
    // the same key names.
    QVariantMap map;
    map["statement"] = qs(details.statement);
    QStringList names;
    for (const std::string& name : details.file_names) names << qs(name);
    map["fileNames"] = names;
    map["siteAgreementCount"] = static_cast<qlonglong>(details.site_agreement_count);
    map["staffConsentCount"] = static_cast<qlonglong>(details.staff_consent_count);
    emit signals_hub->approval_requested(map, handshake);
    if (!wait_for_answer(handshake, [this, cancel] { return closing.load() || cancel->is_set(); }))
        return false;
    return handshake->result.value("approved", false).toBool();
}

void ImportWindow::show_approval_confirmation(const QVariantMap& details, const HandshakeHandle& handshake) {
    bool approved = false;
    // The cancel or close may have come while the signal was on its way; the question is then
    // skipped and answered with no.
    if (!closing && !approval_cancel_event->is_set()) {
        try {
            QMessageBox box(this);
            box.setIcon(QMessageBox::Question);
            box.setWindowTitle("撮影データの提供を承認");
            const QString statement = details.value("statement").toString();
            box.setText(statement.isEmpty() ? QString("この撮影データを提供しますか？") : statement);
            const QString site_name = profile ? qs(profile->site_name) : QString();
            box.setInformativeText(QString("保存先：%1\n対象：この録画の %2 ファイル\n確認済みの同意：現場 "
                                           "%3 件、撮影参加者 %4 件\n\n"
                                           "映像と音声を確認し、提供してよければ承認してください。")
                                       .arg(site_name)
                                       .arg(details.value("fileNames").toStringList().size())
                                       .arg(details.value("siteAgreementCount", 0).toLongLong())
                                       .arg(details.value("staffConsentCount", 0).toLongLong()));
            QPushButton* accept = box.addButton("承認してアップロード", QMessageBox::AcceptRole);
            box.addButton("戻る", QMessageBox::RejectRole);
            box.setDefaultButton(accept);
            box.exec();
            // Only the accept button approves; leaving the box by the other button or by Escape
            // counts as no.
            approved = box.clickedButton() == accept;
        } catch (const std::exception&) {
            approved = false;
        }
    }
    handshake->result["approved"] = approved;
    handshake->done.set();
}

// Looks for an E2 only while the window has a site, no job and no device. e2_usb_detection_running
// keeps it to one probe at a time and is cleared by e2_usb_detected, so the helper has to report
// even when the probe fails.
void ImportWindow::detect_e2_usb() {
    if (!profile || busy || device_connected || closing || e2_usb_detection_running) return;
    e2_usb_detection_running = true;
    helpers.start("merovane-e2-usb-detect", [hub = signals_hub] {
        bool found = false;
        QString transport;
        try {
            Adb adb(find_adb());
            adb.connect();
            found = e2::probe(adb);
            // Sent as decimal text, or empty when adb reports no transport id.
            if (adb.transport_id()) transport = QString::number(*adb.transport_id());
        } catch (const ImportFailure&) {
        } catch (const std::runtime_error&) {
            // Process and file-system errors included: no E2 found this time.
        }
        emit hub->e2_usb_detected(found, transport);
    });
}

void ImportWindow::e2_usb_detected(bool found, const QString& transport_id) {
    e2_usb_detection_running = false;
    // Checked again because the window may have signed out, started a job or found a device during
    // the probe.
    if (!found || !profile || busy || device_connected) return;
    const std::string connection = transport_id.toStdString();
    // An E2 whose reading failed waits its turn; plugged in again (a new transport) it is read at once.
    if (!e2_retry.allows(connection, RetryDelay::Clock::now())) return;
    start_import();
    // start_import may decline to start; the transport is noted only when an import is really
    // under way.
    if (job_kind == "import") e2_import_connection = connection;
}

// Starts Wi-Fi receiving for the current site if it is configured. No configuration for the site
// means no receiver and no message; other failures show a text and leave the window usable.
void ImportWindow::start_e2_wifi_receiver() {
    if (!profile || !recordings_root || !data_root) return;
    const std::filesystem::path settings = profile_path.parent_path();
    try {
        const auto config = e2::wifi::read_config(settings / e2::wifi::CONFIG_FILE_NAME, profile->site_id);
        if (!config) return;
        // Site, reader and factory are copied in, so a check against Drive keeps to this site and
        // does not read the window's members from another thread.
        e2::wifi::WifiDriveReader reader = [site = *profile, read = drive_reader, factory = gateway_factory](
                                               const std::string& unit_id, const CancelEvent* cancel) {
            const DriveRecordings found = read(site, {unit_id}, cancel, factory(site));
            const auto it = found.find(unit_id);
            // A recording Drive does not have is an empty result, not an error.
            return it == found.end() ? std::optional<DriveRecording>() : std::optional(it->second);
        };
        e2::wifi::ReceiverOptions options;
        // A request this PC could not store (a full disk, a folder it may not write) is shown, not only
        // refused on the wire. The call comes from a connection's thread; the label is set on this one.
        options.on_storage_failure = [this](const std::string& message) {
            QMetaObject::invokeMethod(
                this, [this, text = qs(message)] { status_label->setText(text); }, Qt::QueuedConnection);
        };
        auto receiver = std::make_unique<e2::wifi::Receiver>(
            *recordings_root, *data_root / ".e2-wifi-receiving", profile->site_id, config->token,
            settings / e2::wifi::PC_RECORDINGS_FILE_NAME, std::move(reader), e2::wifi::DEFAULT_HOST,
            config->port, std::move(options));
        // The receiver becomes the window's only after it has started. If start throws, the local
        // pointer destroys it and the check timer stays off.
        receiver->start();
        e2_wifi_receiver = std::move(receiver);
        e2_wifi_pc_recording_count = 0;
        e2_wifi_pc_recordings_timer->start();
    } catch (const ImportFailure& failure) {
        status_label->setText(qs(failure.message()));
    } catch (const std::system_error&) {
        // A port in use or a folder that can't be written: the window works on without Wi-Fi receiving.
        status_label->setText(WIFI_START_MESSAGE);
    } catch (const std::invalid_argument&) {
        status_label->setText(qs(e2::wifi::CONFIG_INVALID_MESSAGE));
    }
}

void ImportWindow::stop_e2_wifi_receiver() {
    e2_wifi_pc_recordings_timer->stop();
    // Taken out of the member before it is closed, so a check made from here on finds no receiver
    // instead of one that is shutting down.
    std::unique_ptr<e2::wifi::Receiver> receiver = std::move(e2_wifi_receiver);
    e2_wifi_pc_recording_count = 0;
    if (receiver) receiver->close();
}

void ImportWindow::check_for_new_e2_pc_recordings() {
    if (!e2_wifi_receiver) return;
    const int count = static_cast<int>(e2_wifi_receiver->store().new_pc_recording_count());
    // The timer calls this again and again, but the list is rebuilt only when the count differs:
    // going from 2 to 3 refreshes once, and further checks at 3 do nothing.
    if (count == e2_wifi_pc_recording_count) return;
    e2_wifi_pc_recording_count = count;
    refresh_recordings(true);
    status_label->setText(WIFI_RECEIVED_NOTICE);
}

}  // namespace merovane
