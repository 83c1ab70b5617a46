/*
 * Assembles the desktop window: chooses the collaborators that do the work, prepares the timers,
 * connects worker reports to slots, lays out the widgets and shuts everything down again. Given
 * collaborators win over the built-in ones, so the same window runs against substitutes. Workers
 * emit on one hub object, queued connections carry the reports to the user-interface thread, and
 * import reports pass an attempt check before they reach their slot. Construction runs in a fixed
 * order (collaborators, timers, hub, connections, widgets), since later steps use what earlier
 * ones created. Destruction first asks the threads to stop, then joins them, and deletes the work
 * area last.
 */
#include "desktop/import_window.h"

#include <QHBoxLayout>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>

#include "desktop/branding.h"
#include "desktop/icons.h"
#include "desktop/notice_label.h"
#include "desktop/site_button.h"
#include "desktop/video_preview.h"
#include "service/session_store.h"

namespace merovane {

namespace {

// Current Drive state of `unit_ids` through a fresh uploader for the profile; the uploader is always closed.
DriveRecordings read_drive_recordings(const SiteProfile& profile, const std::set<std::string>& unit_ids,
                                      const CancelEvent* cancel, const MerovaneGateway& gateway) {
    // The empty state directory is deliberate: this uploader reads the present state and is gone
    // when the function returns, unlike the ones from uploader_factory, which receive a directory
    // from their caller.
    DriveUploader uploader(profile, std::nullopt, gateway);
    try {
        // The ids come out of the set in ascending order and without duplicates, so the uploader
        // gets a repeatable request.
        auto found =
            uploader.current_recordings(std::vector<std::string>(unit_ids.begin(), unit_ids.end()), cancel);
        uploader.close();
        return found;
    } catch (...) {
        uploader.close();
        // A bare throw passes on the same exception with its type kept, so the caller can still
        // tell a cancelled reading from a failed one if their types differ.
        throw;
    }
}

// Layouts normally hand a hidden widget's space to its neighbours, which would make the page jump
// at each show and hide. sizePolicy() returns a copy, so the changed policy has to be set back on
// the widget.
void keep_place_when_hidden(QWidget* widget) {
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}

// The timer is returned stopped, with its interval in milliseconds; whoever needs the ticks starts
// it. The owner is its Qt parent and deletes it, so callers keep a plain pointer.
QTimer* make_timer(QObject* owner, int interval, bool single_shot) {
    auto* timer = new QTimer(owner);
    timer->setInterval(interval);
    timer->setSingleShot(single_shot);
    return timer;
}

// Makes a square button with no text, so the tip is what names it to the user. The object name
// selects its rules in the style sheet. The icon is drawn at the same size the button shows it,
// which avoids scaling. The button has no parent until a layout takes it, and a missing icon file
// raises from here.
QPushButton* icon_button(const QString& icon_name, int icon_size, int edge, const QString& tip) {
    auto* button = new QPushButton;
    button->setObjectName("iconAction");
    button->setIcon(icon(icon_name, DEFAULT_ICON_COLOR, icon_size));
    button->setIconSize(QSize(icon_size, icon_size));
    button->setFixedSize(edge, edge);
    button->setToolTip(tip);
    return button;
}

}  // namespace

// The order in the body matters: connect_signals() needs the hub, and the status text needs the
// label that build() creates. An exception on the way ends construction, and then the destructor
// body does not run.
ImportWindow::ImportWindow(WindowOptions options, QWidget* parent) : QMainWindow(parent) {
    const bool restore = !options.profile_path && !options.data_root;
    profile_path = options.profile_path ? *options.profile_path : settings_path();
    if (options.data_root) {
        data_root = options.data_root;
    } else {
        // Without a given data root the window owns its work area. `workspace` stays null
        // otherwise, which is how the destructor knows that a folder supplied by the caller is not
        // its to close.
        workspace = std::make_unique<WorkWorkspace>();
        data_root = workspace->path();
    }
    // This must be read before the next line moves the importer out of the options, since a
    // moved-from callable no longer tells whether one was given. A supplied importer turns
    // automatic E2 detection off.
    auto_detect_e2 = !options.importer;
    importer = options.importer ? std::move(options.importer) : sync_importer();
    transport_probe = options.transport_probe ? std::move(options.transport_probe) : sync_probe();
    // The session token lives beside the profile file, so another profile path also means another
    // session: "/tmp/a/site.json" leads to "/tmp/a/session.token". profile_path must therefore be
    // settled before this.
    account = options.account
                  ? std::move(options.account)
                  : std::make_shared<MerovaneAccount>(
                        std::nullopt, nullptr, SessionStore(profile_path.parent_path() / "session.token"));
    if (options.gateway_factory) {
        gateway_factory = std::move(options.gateway_factory);
    } else {
        // The lambda holds its own shared pointer to the account instead of capturing the window,
        // so a copy of the factory used on a worker thread never reads window fields and keeps the
        // account alive.
        gateway_factory = [account = account](const SiteProfile& site) { return account->gateway(site); };
    }
    if (options.uploader_factory) {
        uploader_factory = std::move(options.uploader_factory);
    } else {
        uploader_factory = [](const SiteProfile& site, const std::optional<std::filesystem::path>& state_dir,
                              const MerovaneGateway& gateway) {
            return std::make_unique<DriveUploader>(site, state_dir, gateway);
        };
    }
    drive_reader =
        options.drive_reader ? std::move(options.drive_reader) : DriveReader(read_drive_recordings);
    cleaner = options.cleaner ? std::move(options.cleaner) : sync_cleaner();
    approver = options.approver
                   ? std::move(options.approver)
                   : Approver([](const std::filesystem::path& folder, const MerovaneGateway& gateway,
                                 const ConfirmApproval& confirm, const CancelEvent* cancel) {
                         return approve_recording_bound(folder, gateway, confirm, cancel);
                     });

    // The single-shot timer gives one flush 120 ms after it is started, which lets several
    // progress reports be drawn together. The other four repeat until they are stopped.
    refresh_timer = make_timer(this, 120, true);
    loading_timer = make_timer(this, 500, false);
    connection_timer = make_timer(this, 2500, false);
    e2_wifi_pc_recordings_timer = make_timer(this, 1000, false);
    e2_usb_timer = make_timer(this, 2000, false);
    connect(refresh_timer, &QTimer::timeout, this, [this] { flush_progress(); });
    connect(loading_timer, &QTimer::timeout, this, [this] { animate_loading(); });
    connect(connection_timer, &QTimer::timeout, this, [this] { check_connection(); });
    connect(e2_wifi_pc_recordings_timer, &QTimer::timeout, this,
            [this] { check_for_new_e2_pc_recordings(); });
    connect(e2_usb_timer, &QTimer::timeout, this, [this] { detect_e2_usb(); });
    // Two slots share one timer. Qt calls them in the order they were connected, so a tick starts
    // E2 detection first and the search for lost glasses second.
    connect(e2_usb_timer, &QTimer::timeout, this, [this] { look_for_lost_glasses(); });

    // As a child of the window the hub is deleted by the base class destructor, after the window's
    // own destructor body has joined the threads, so a worker's last emit still finds it.
    signals_hub = new ImportSignals(this);
    connect_signals();
    build();
    status_label->setText(SIGNED_OUT_NOTICE);
    // The zero delay lets construction finish before the session is restored, so results meet a
    // complete window. Naming the window as context drops the call if the window is destroyed
    // before the event loop runs.
    if (restore) QTimer::singleShot(0, this, [this] { restore_session(); });
}

// The flag and the cancel events come before the joins because joining blocks the user-interface
// thread. It can then no longer answer a handshake, and a worker waiting for one must notice the
// closing by itself.
ImportWindow::~ImportWindow() {
    closing = true;
    cancel_event->set();
    upload_cancel_event->set();
    approval_cancel_event->set();
    // Joining a thread that is not joinable throws, hence the check. Leaving one unjoined would be
    // worse: destroying a joinable std::thread ends the whole program.
    if (worker && worker->joinable()) worker->join();
    if (upload_worker && upload_worker->joinable()) upload_worker->join();
    if (approval_worker && approval_worker->joinable()) approval_worker->join();
    // Helpers are joined here rather than left to their own destructor, so they are finished
    // before the receiver and the work area are closed.
    helpers.join_all();
    if (e2_wifi_receiver) e2_wifi_receiver->close();
    // The run folder goes unless it holds an unfinished upload; a failure to delete must not stop the exit.
    if (workspace) {
        try {
            workspace->close();
        } catch (const std::exception&) {
        }
    }
}

void ImportWindow::connect_signals() {
    // The static initialiser runs once per process, however many windows are built. Queued
    // connections store copies of their arguments for later delivery, so Qt has to know these
    // custom types at run time.
    static const bool registered = [] {
        qRegisterMetaType<ClipProgress>();
        qRegisterMetaType<DeviceSourceHandle>();
        qRegisterMetaType<DeviceTransport>();
        qRegisterMetaType<SyncSummaryHandle>();
        qRegisterMetaType<DriveRecordings>();
        qRegisterMetaType<UploadProgress>();
        qRegisterMetaType<UploadOutcome>();
        qRegisterMetaType<LoginOutcome>();
        qRegisterMetaType<HandshakeHandle>();
        qRegisterMetaType<DiscardedItem>();
        return true;
    }();
    (void)registered;
    // Delivery is forced through the event loop even when a signal is emitted on the
    // user-interface thread itself, so a slot never runs inside the code that emitted.
    const auto queued = Qt::QueuedConnection;
    ImportSignals* hub = signals_hub;
    connect(hub, &ImportSignals::log, this, &ImportWindow::show_log, queued);
    // The attempt filter: a report of a superseded run (or of a recovery check an import overtook) is
    // dropped.
    connect(
        hub, &ImportSignals::import_log, this,
        [this](int attempt, const QString& text) {
            // The comparison happens on delivery, not on emission. A text sent by attempt 3 and
            // still queued when import_attempt becomes 4 is dropped here, although it was current
            // when it was sent.
            if (attempt == import_attempt) show_log(text);
        },
        queued);
    connect(
        hub, &ImportSignals::clip, this,
        [this](int attempt, const ClipProgress& report) {
            if (attempt == import_attempt) clip_progress(report);
        },
        queued);
    connect(
        hub, &ImportSignals::source, this,
        [this](int attempt, const DeviceSourceHandle& source) {
            if (attempt == import_attempt) source_available(source);
        },
        queued);
    connect(
        hub, &ImportSignals::device, this,
        [this](int attempt, const DeviceTransport& transport, const QString& root) {
            if (attempt == import_attempt) device_available(transport, root);
        },
        queued);
    connect(
        hub, &ImportSignals::done, this,
        [this](int attempt, const SyncSummaryHandle& summary, const QString& error, bool cancelled) {
            if (attempt == import_attempt) import_finished(summary, error, cancelled);
        },
        queued);
    connect(
        hub, &ImportSignals::drive_checked, this,
        [this](int attempt, const DriveRecordings&, const QString& error) {
            // The signal also carries the recordings found, but the slot takes the error text
            // alone.
            if (attempt == import_attempt) drive_checked(error);
        },
        queued);
    // From here on the signals carry no attempt number, so whatever is delivered reaches its slot.
    // What a report concerns is told by its arguments, such as a unit id, a transport or a serial.
    connect(hub, &ImportSignals::upload_progress, this, &ImportWindow::upload_progress, queued);
    connect(hub, &ImportSignals::upload_done, this, &ImportWindow::upload_finished, queued);
    connect(hub, &ImportSignals::approval_done, this, &ImportWindow::approval_finished, queued);
    connect(hub, &ImportSignals::release_preview, this, &ImportWindow::release_preview, queued);
    connect(hub, &ImportSignals::login_done, this, &ImportWindow::login_finished, queued);
    connect(hub, &ImportSignals::browser_requested, this, &ImportWindow::show_browser, queued);
    connect(hub, &ImportSignals::approval_requested, this, &ImportWindow::show_approval_confirmation, queued);
    connect(hub, &ImportSignals::connection_checked, this, &ImportWindow::connection_checked, queued);
    connect(hub, &ImportSignals::e2_usb_detected, this, &ImportWindow::e2_usb_detected, queued);
    connect(hub, &ImportSignals::glasses_listed, this, &ImportWindow::lost_glasses_listed, queued);
    connect(hub, &ImportSignals::discard_done, this, &ImportWindow::discard_finished, queued);
}

void ImportWindow::join_worker() {
    // A job's worker emits its end as its last act, so by the time its end is handled here (or a new job
    // starts after it) joining takes no time.
    if (worker && worker->joinable()) worker->join();
    // An empty optional stands for "no job thread". Resetting is allowed only after the join
    // above, and the function must run on the user-interface thread: a worker calling it would
    // wait for itself.
    worker.reset();
}

void ImportWindow::build() {
    setWindowTitle(QString(APP_NAME));
    resize(1180, 680);
    setMinimumSize(840, 560);
    // The sheet picks widgets by object name, so the names given in the build functions are part
    // of the styling. Renaming one here without the sheet silently loses its rules.
    setStyleSheet(window_style_sheet());

    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(build_header());

    // The notice line, and beside it the way to the site's Drive folder while an upload's outcome shows.
    auto* notice_row = new QWidget;
    auto* notice_layout = new QHBoxLayout(notice_row);
    notice_layout->setContentsMargins(0, 0, 28, 0);
    notice_layout->setSpacing(0);
    status_label = new NoticeLabel;
    status_label->setObjectName("status");
    status_label->setWordWrap(true);
    status_label->setContentsMargins(28, 5, 28, 5);
    // Three lines are always kept for it, the most it holds (an outcome above a two-line summary), so a
    // notice coming, going or growing never moves the page under the cursor; a longer one is cut, its tip
    // whole. (The style sheet's 14px text is not applied yet here, so the height is given in pixels.)
    status_label->fix_lines(3, 21);
    keep_place_when_hidden(status_label);
    status_label->hide();
    notice_layout->addWidget(status_label, 1);
    outcome_drive_button = new QPushButton("保存先のGoogle Driveを開く");
    outcome_drive_button->setIcon(icon("external-link", DEFAULT_ICON_COLOR, 16));
    // Unlike the notice, this button does not keep its place when hidden. The notice has the
    // stretch, so its text gets the full width until the button appears.
    outcome_drive_button->hide();
    connect(outcome_drive_button, &QPushButton::clicked, this, [this] { open_drive(); });
    notice_layout->addWidget(outcome_drive_button, 0, Qt::AlignVCenter);
    column->addWidget(notice_row);

    progress = new QProgressBar;
    // An empty range of 0 to 0 makes Qt show a moving busy bar instead of a percentage, since the
    // length of an import is not expressed here.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    keep_place_when_hidden(progress);
    progress->hide();
    column->addWidget(progress);

    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(build_rail());
    splitter->addWidget(build_detail());
    splitter->setChildrenCollapsible(false);
    // The two sizes add up to the first window width, 260 + 920 = 1180. The panes' own minimum
    // widths, 240 and 600, add up to the window's minimum of 840, so a change to one of these
    // numbers needs a look at the others.
    splitter->setSizes({260, 920});
    column->addWidget(splitter, 1);
    setCentralWidget(page);

    // Despite their names these two are actions, not buttons: they take no place in the layout and
    // can be offered in a menu.
    folder_button = new QAction("録画フォルダを表示", this);
    connect(folder_button, &QAction::triggered, this, [this] { show_recording_folder(); });
    drive_button = new QAction("Driveを開く", this);
    connect(drive_button, &QAction::triggered, this, [this] { open_drive(); });

    // The window context makes the arrow keys work whichever widget of the window has the focus.
    // The offset is captured by value because the connection outlives this call.
    const auto shortcut = [this](Qt::Key key, int offset) {
        auto* s = new QShortcut(QKeySequence(key), this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, [this, offset] { select_relative(offset); });
    };
    shortcut(Qt::Key_Up, -1);
    shortcut(Qt::Key_Left, -1);
    shortcut(Qt::Key_Down, 1);
    shortcut(Qt::Key_Right, 1);

    // By now the widget pointers are set, so the two calls below may touch them. They bring the
    // fresh widgets into line with the starting state.
    built_ = true;
    set_connection_status("disconnected");
    update_controls();
}

QWidget* ImportWindow::build_header() {
    header = new QWidget;
    header->setObjectName("header");
    // Asks Qt to paint the style sheet's background and border for a plain QWidget; the line under
    // the header depends on it.
    header->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(28, 16, 28, 16);
    title_label = new QLabel(QString(APP_NAME));
    title_label->setObjectName("title");
    row->addWidget(title_label, 1);
    site_label = new SiteButton("SMSでログイン");
    site_label->setObjectName("siteMenu");
    // Both fields point to the same button, so hiding or disabling one affects the other.
    settings_button = site_label;
    connect(site_label, &QPushButton::clicked, this, [this] { show_site_menu(); });
    row->addWidget(site_label, 1, Qt::AlignCenter);
    row->addStretch();

    connection_box = new QWidget;
    connection_box->setObjectName("connectionStatus");
    connection_box->setAttribute(Qt::WA_StyledBackground);
    auto* chip = new QHBoxLayout(connection_box);
    chip->setContentsMargins(9, 4, 11, 4);
    chip->setSpacing(5);
    connection_icon = new QLabel;
    connection_icon->setFixedSize(16, 16);
    connection_label = new QLabel("未接続");
    chip->addWidget(connection_icon);
    chip->addWidget(connection_label);
    row->addWidget(connection_box);

    // The re-check button carries its name as text: every message that asks for it names it so.
    connect_button = icon_button("refresh-cw", 19, 36, "端末を再確認");
    connect_button->setText("端末を再確認");
    connect_button->setObjectName("recheckAction");
    // icon_button() fixed the width at 36 by setting minimum and maximum alike. Both limits are
    // lifted so the text fits, while the height stays fixed at 36.
    connect_button->setMinimumWidth(0);
    connect_button->setMaximumWidth(QWIDGETSIZE_MAX);
    connect_button->setFixedHeight(36);
    // The last outcome stays in the notice until the person acts again, so it is cleared before
    // the new work writes there. The discard, approve, take-back and resume buttons do the same;
    // the cancel button and the arrows do not.
    connect(connect_button, &QPushButton::clicked, this, [this] {
        forget_outcome();
        e2_retry.reset();  // the person asks now: an E2's wait after failed readings ends
        start_import();
    });
    row->addWidget(connect_button);
    return header;
}

QWidget* ImportWindow::build_rail() {
    auto* rail = new QWidget;
    rail->setObjectName("recordingRail");
    rail->setAttribute(Qt::WA_StyledBackground);
    rail->setMinimumWidth(240);
    auto* column = new QVBoxLayout(rail);
    column->setContentsMargins(14, 20, 10, 0);
    column->setSpacing(12);
    count_label = new QLabel("撮影データ 0 件");
    count_label->setObjectName("count");
    count_label->setWordWrap(true);
    column->addWidget(count_label);
    other_site_label = new QLabel;
    other_site_label->setObjectName("muted");
    other_site_label->setWordWrap(true);
    other_site_label->hide();
    column->addWidget(other_site_label);
    recording_list = new RecordingList;
    // Qt sends this for changes made by code as well as by the person, and with row -1 when
    // nothing is current. The slot therefore has to cope with an empty selection.
    connect(recording_list, &QListWidget::currentRowChanged, this, [this](int) { selection_changed(); });
    column->addWidget(recording_list, 1);
    return rail;
}

QWidget* ImportWindow::build_detail() {
    auto* pane = new QWidget;
    pane->setMinimumWidth(600);
    auto* column = new QVBoxLayout(pane);
    // Tight enough that the picture keeps its full minimum in the window's first size under a three-line
    // notice.
    column->setContentsMargins(32, 14, 30, 30);
    column->setSpacing(10);

    auto* title_row = new QHBoxLayout;
    recording_title = new QLabel("録画を選んでください");
    recording_title->setObjectName("recordingTitle");
    title_row->addWidget(recording_title);
    title_row->addStretch();
    previous_button = icon_button("arrow-up", 20, 34, "前の録画（↑・←）");
    next_button = icon_button("arrow-down", 20, 34, "次の録画（↓・→）");
    connect(previous_button, &QPushButton::clicked, this, [this] { select_relative(-1); });
    connect(next_button, &QPushButton::clicked, this, [this] { select_relative(1); });
    title_row->addWidget(previous_button);
    title_row->addWidget(next_button);
    column->addLayout(title_row);

    preview = new VideoPreview;
    // The preview has the column's only stretch, so spare height goes to the picture and the rows
    // around it keep their natural height.
    column->addWidget(preview, 1);

    auto* actions = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    // A problem's title is longer than the recording's: it wraps between its phrases rather than being cut
    // beside the buttons or leaving a character alone on a line.
    review_title = new PhraseLabel("提供する録画を確認してください");
    review_title->setObjectName("approvalTitle");
    review_guide = new QLabel(REVIEW_GUIDE);
    review_guide->setObjectName("reviewGuide");
    review_guide->setWordWrap(true);
    texts->addWidget(review_title);
    texts->addWidget(review_guide);
    actions->addLayout(texts, 1);
    actions->addStretch();
    discard_button = icon_button("trash", 20, 40, "この録画を削除");
    connect(discard_button, &QPushButton::clicked, this, [this] {
        forget_outcome();
        confirm_discard();
    });
    upload_button = new QPushButton("提供を承認");
    upload_button->setObjectName("upload");
    connect(upload_button, &QPushButton::clicked, this, [this] {
        forget_outcome();
        start_upload();
    });
    take_back_button = new QPushButton("承認を取り消す");
    // No place is kept for this button: the approve and discard buttons close up while it is
    // hidden.
    take_back_button->hide();
    connect(take_back_button, &QPushButton::clicked, this, [this] {
        forget_outcome();
        take_back_approval();
    });
    actions->addWidget(discard_button, 0, Qt::AlignVCenter);
    actions->addWidget(take_back_button, 0, Qt::AlignVCenter);
    actions->addWidget(upload_button, 0, Qt::AlignVCenter);
    column->addLayout(actions);

    // The upload's lines keep their place when hidden: the preview keeps its height while an upload comes
    // and goes. They share one row with the cancel button, so the place kept leaves the preview room for its
    // picture and bar in the window's first size.
    auto* upload_row = new QHBoxLayout;
    auto* upload_lines = new QVBoxLayout;
    upload_lines->setSpacing(2);
    // The local pointer keeps the concrete type because the field is a plain QLabel pointer,
    // through which fix_lines() cannot be called.
    auto* upload_status = new FittedLabel;
    upload_status->setObjectName("muted");
    upload_status->setWordWrap(true);
    // Two lines of 21 pixels, one and a half times the sheet's 14px text. The number has to follow
    // if that text size changes.
    upload_status->fix_lines(2, 21);
    upload_status_label = upload_status;
    keep_place_when_hidden(upload_status_label);
    upload_status_label->hide();
    upload_lines->addWidget(upload_status_label);

    upload_progress_bar = new QProgressBar;
    // Here the range is a percentage, unlike the busy bar at the top of the window.
    upload_progress_bar->setRange(0, 100);
    upload_progress_bar->setTextVisible(false);
    keep_place_when_hidden(upload_progress_bar);
    upload_progress_bar->hide();
    upload_lines->addWidget(upload_progress_bar);
    upload_row->addLayout(upload_lines, 1);

    cancel_upload_button = new QPushButton("キャンセル");
    keep_place_when_hidden(cancel_upload_button);
    cancel_upload_button->hide();
    connect(cancel_upload_button, &QPushButton::clicked, this, [this] { cancel_upload(); });
    upload_row->addWidget(cancel_upload_button, 0, Qt::AlignVCenter);
    resume_queue_button = new QPushButton("アップロードを再開");
    resume_queue_button->setObjectName("resumeQueue");
    // The resume button gives up its place when hidden, while the cancel button before it keeps
    // its own, so the two never swap positions.
    resume_queue_button->hide();
    connect(resume_queue_button, &QPushButton::clicked, this, [this] {
        forget_outcome();
        resume_queue();
    });
    upload_row->addWidget(resume_queue_button, 0, Qt::AlignVCenter);
    column->addLayout(upload_row);
    return pane;
}

// Rules with an object name outrank the general ones, even those for a state. That is why #upload
// repeats :disabled, without which a disabled button would stay green, and why the icon buttons
// repeat :focus. The list has a 2px border in its background colour so that the focus border
// appears without moving the rows. Labels in the rail are transparent because the general white
// background would show as boxes on its grey.
QString window_style_sheet() {
    // Each system's own Japanese UI font first, then Debian's Noto Sans CJK.
    return QStringLiteral(R"(
QMainWindow, QWidget { background: #ffffff; color: #191919; font-size: 14px;
  font-family: "Yu Gothic UI", "Meiryo UI", "Hiragino Sans", "Hiragino Kaku Gothic ProN", "Noto Sans CJK JP",
  "Noto Sans JP", sans-serif; }
QLabel#title { font-size: 23px; font-weight: 700; }
QLabel#muted, QLabel#status { color: #5d5d5d; }
QLabel#recordingTitle { font-size: 18px; font-weight: 700; }
QLabel#count, QLabel#approvalTitle { font-size: 16px; font-weight: 700; }
QPushButton { background: #ffffff; border: 1px solid #777777; border-radius: 0px; padding: 8px 15px;
  min-height: 23px; }
QPushButton:hover { background: #f4f4f2; }
QPushButton:focus { border: 2px solid #191919; }
QPushButton:disabled { color: #777777; background: #f5f5f3; border-color: #c9c9c5; }
QPushButton#upload { background: #e5efc6; color: #111111; border-color: #777777; font-weight: 700;
  min-width: 186px; }
QPushButton#upload:hover { background: #d7e8a8; }
QPushButton#upload:disabled { background: #f5f5f3; color: #777777; border-color: #c9c9c5; }
QPushButton#siteMenu { border: none; background: transparent; padding: 0px; color: #222222; font-weight: 600; }
QPushButton#siteMenu:hover { text-decoration: underline; }
QPushButton#iconAction { border: 1px solid #d3d3cf; border-radius: 6px; padding: 5px; }
QPushButton#recheckAction { border: 1px solid #777777; border-radius: 6px; padding: 5px 12px; font-weight: 600; }
QPushButton#iconAction:focus, QPushButton#recheckAction:focus { border: 2px solid #191919; }
QLabel#reviewGuide { color: #545454; font-size: 13px; }
QWidget#header { border-bottom: 1px solid #dedede; }
QWidget#recordingRail { background: #f6f6f6; }
QWidget#recordingRail QLabel { background: transparent; }
QListWidget { background: #f6f6f6; border: 2px solid #f6f6f6; outline: none; }
QListWidget:focus { border: 2px solid #191919; }
QListWidget::item { border: none; }
QSplitter::handle { background: #e5e5e5; width: 1px; }
QProgressBar { max-height: 4px; border: none; background: #eeeeeb; }
QProgressBar::chunk { background: #a8c968; }
)");
}

}  // namespace merovane
