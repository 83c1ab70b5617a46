// The desktop program's one window and the owner of all of its state. Its code is split by concern:
// import_window.cpp (construction, widgets, style), window_controls.cpp (screen state, controls, detail pane,
// connection chip), window_list.cpp (list rebuild, selection queries, navigation, busy dots),
// window_signin.cpp (sign-in, sites, the two hand-shakes, E2 over USB and Wi-Fi), window_import.cpp (the
// import job and the connection watch), window_upload.cpp (upload, discard, folder, Drive page and closing),
// window_sites.cpp (the site asked for at sign-in, other sites' recordings on the device),
// window_found_again.cpp (glasses found again after a pull).
// Every field is read and written on the user-interface thread only; workers report through `signals_hub`.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/collaborators.h"
#include "desktop/import_signals.h"
#include "desktop/phrase_label.h"
#include "desktop/recording_list.h"
#include "desktop/recording_rows.h"
#include "desktop/retry_delay.h"
#include "desktop/screen_state.h"
#include "desktop/transfer_rate.h"
#include "e2/wifi_receiver.h"
#include "service/upload_queue.h"
#include "storage/workspace.h"

namespace merovane {

class NoticeLabel;
class SiteChooser;
class VideoPreview;

// The list as it was when an import started, put back when the run fails or is abandoned.
struct ImportSnapshot {
    std::vector<Recording> all_records;
    std::map<std::string, std::string> recording_names;
    std::set<std::string> blocked_names;
    std::optional<std::filesystem::path> selected_path;
    bool drive_synced = false;
    std::string completion_error;
};

// Short-lived helper threads beside the job and upload workers (connection probe, E2 detection, Drive
// recovery check): each is named, finished ones are joined when the next starts, and the rest at the
// window's end, so none outlives the window.
class HelperThreads {
  public:
    ~HelperThreads() { join_all(); }
    void start(const std::string& name, std::function<void()> body);
    void join_all();

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Entry> entries_;
};

inline constexpr const char* REVIEW_GUIDE =
    "映像と音声を確認し、提供に適した録画だけを承認してください。撮影ミスや作業中の手元が確認できない録画、"
    "同意していない人や撮影を避ける対象が含まれる録画は、承認せずに削除してください。";
inline constexpr const char* SIGNED_OUT_NOTICE = "画面上部の「SMSでログイン」を押してください。";
inline constexpr const char* UPLOAD_CANCELLED_TEXT =
    "アップロードを中止しました。同じ録画を選んで「提供を承認」を押すと再開できます。";
inline constexpr const char* LOST_DEVICE_MESSAGE = "端末との接続が切れました。端末を再確認してください。";
inline constexpr const char* UPLOAD_FAILED_MESSAGE =
    "アップロードできませんでした。インターネット接続を確認し、もう一度「提供を承認」を押してください。";
// A discard confirmed while an upload runs: it waits for that upload's end.
inline constexpr const char* DISCARD_AFTER_UPLOAD_NOTICE =
    "アップロード中の録画が終わり次第、選んだ録画を削除します。";
// The queue stopped by a failure every upload would meet; %1 is the number of approvals still waiting.
inline constexpr const char* QUEUE_PAUSED_NOTICE =
    "アップロードを一時停止しました。承認した録画 %1 "
    "件は待機しています。接続を確認してから「アップロードを再開」を押"
    "してください。";
inline constexpr const char* LOGIN_TOOLTIP = "画面上部の「SMSでログイン」からログインしてください。";

// The notice at the end of a device reading: its counts, then what needs the person.
QString sync_summary_text(const SyncSummary& summary, const std::string& completion_error);

class ImportWindow : public QMainWindow {
    Q_OBJECT
  public:
    // Resolves the collaborators, opens the work area unless `data_root` is given (ImportFailure from the
    // work area ends construction), builds the widgets and, when neither `profile_path` nor `data_root` was
    // given, restores the saved session on the event loop's first turn.
    explicit ImportWindow(WindowOptions options = {}, QWidget* parent = nullptr);
    ~ImportWindow() override;

    // Collaborators, fixed at construction.
    std::filesystem::path profile_path;
    std::optional<std::filesystem::path> data_root;
    std::unique_ptr<WorkWorkspace> workspace;
    Importer importer;
    UploaderFactory uploader_factory;
    DriveReader drive_reader;
    Cleaner cleaner;
    std::shared_ptr<MerovaneAccount> account;
    GatewayFactory gateway_factory;
    Approver approver;
    TransportProbe transport_probe;
    bool auto_detect_e2 = false;

    // State.
    std::optional<SiteProfile> profile;
    std::optional<SiteProfile> pending_profile;
    bool reconnect_after_switch = false;
    std::vector<AccountSite> sites;
    std::optional<std::string> account_last4;
    std::optional<DeviceTransport> device_transport;
    std::optional<std::string> device_root;
    bool device_connected = false;
    bool connection_check_running = false;
    bool e2_usb_detection_running = false;
    // Failed readings of an E2 found by the USB poll, and the transport of the reading the poll started.
    RetryDelay e2_retry;
    std::optional<std::string> e2_import_connection;
    std::optional<std::filesystem::path> recordings_root;
    std::vector<Recording> records;
    std::vector<Recording> all_records;
    bool drive_synced = false;
    std::string completion_error;
    std::map<std::string, std::string> upload_states;
    std::optional<Recording> upload_record;
    bool upload_saved = false;
    bool upload_had_source = false;  // the running upload retires a device original afterwards
    int upload_file_count = 0;       // files of the running upload, for its lasting outcome line
    ProgressStates progress_states;
    std::map<std::string, DeviceSourceEntry> device_sources;
    std::set<std::string> uploaded_unit_ids;
    std::map<std::string, std::string> recording_names;
    std::set<std::string> blocked_names;
    std::optional<ImportSnapshot> records_before_import;
    bool ignore_import_progress = false;
    int import_attempt = 0;
    bool busy = false;
    std::optional<std::string> job_kind;
    std::atomic<bool> closing{false};
    std::shared_ptr<CancelEvent> cancel_event = std::make_shared<CancelEvent>();
    std::optional<std::thread> worker;
    bool upload_running = false;
    std::shared_ptr<CancelEvent> upload_cancel_event = std::make_shared<CancelEvent>();
    std::optional<std::thread> upload_worker;
    std::optional<DiscardedItem> pending_discard;
    std::optional<DiscardedItem> running_discard;  // the discard job's item, while it runs
    // The approvals queue (window_queue.cpp). `upload_running` holds while an approval conversation or a
    // queued upload runs; `upload_record` is the recording whose upload runs.
    UploadQueue upload_queue;
    std::map<std::string, Recording> queued_records;  // unit id → its library recording
    std::optional<Recording> approval_record;         // the recording whose approval conversation runs
    std::shared_ptr<CancelEvent> approval_cancel_event = std::make_shared<CancelEvent>();
    std::optional<std::thread> approval_worker;
    bool queue_held = false;      // no further queued upload starts (a site switch or sign-out waits)
    bool queue_paused = false;    // stopped by a failure every upload would meet; resumed by the person
    bool interrupted = false;     // Ctrl+C in the terminal: the window closes without asking
    bool logout_pending = false;  // sign-out asked for while an upload ran: done when it ends
    QStringList queue_notes;  // approvals that dropped out of the queue, said until the person's next action
    int e2_wifi_pc_recording_count = 0;
    std::unique_ptr<e2::wifi::Receiver> e2_wifi_receiver;
    HelperThreads helpers;
    bool library_dirty = false;
    int loading_phase = 0;
    // The notice of a running import: the counter over the session, and below it what happens now (the
    // latest step, or the bytes copied of the current recording with speed and time left).
    QString import_counter_text;
    QString import_detail_text;
    std::string copy_rate_name;  // the recording `copy_rate` measures
    TransferRate copy_rate;
    TransferRate upload_rate;
    // The question of which site to use, while it is open.
    QPointer<SiteChooser> site_chooser;
    // Recordings of other sites on the connected device, from its last session.
    int other_site_recordings = 0;
    // Glasses lost by a pull: their serial, looked for in the ADB server's device list until they are back.
    std::optional<std::string> lost_glasses_serial;
    bool glasses_watch_running = false;

    // Timers and the signal hub.
    QTimer* refresh_timer = nullptr;
    QTimer* loading_timer = nullptr;
    QTimer* connection_timer = nullptr;
    QTimer* e2_wifi_pc_recordings_timer = nullptr;
    QTimer* e2_usb_timer = nullptr;
    ImportSignals* signals_hub = nullptr;

    // Widgets (absent until built).
    QWidget* header = nullptr;
    QLabel* title_label = nullptr;
    QPushButton* site_label = nullptr;
    QPushButton* settings_button = nullptr;
    QWidget* connection_box = nullptr;
    QLabel* connection_icon = nullptr;
    QLabel* connection_label = nullptr;
    QPushButton* connect_button = nullptr;
    NoticeLabel* status_label = nullptr;
    QPushButton* outcome_drive_button = nullptr;  // beside a lasting upload outcome: the site's Drive folder
    QProgressBar* progress = nullptr;
    QLabel* count_label = nullptr;
    QLabel* other_site_label = nullptr;
    RecordingList* recording_list = nullptr;
    QLabel* recording_title = nullptr;
    QPushButton* previous_button = nullptr;
    QPushButton* next_button = nullptr;
    VideoPreview* preview = nullptr;
    PhraseLabel* review_title = nullptr;
    QLabel* review_guide = nullptr;
    QPushButton* discard_button = nullptr;
    QPushButton* upload_button = nullptr;
    QPushButton* take_back_button = nullptr;  // shown for a selected approval that still waits
    QLabel* upload_status_label = nullptr;
    QProgressBar* upload_progress_bar = nullptr;
    QPushButton* cancel_upload_button = nullptr;
    QPushButton* resume_queue_button = nullptr;  // while the queue is stopped by a lost connection
    QAction* folder_button = nullptr;
    QAction* drive_button = nullptr;

    // Screen state and controls.
    ScreenState screen_state() const;
    void update_controls();
    void selection_changed();
    void set_connection_status(const QString& state);
    // The outcome of the person's last action stays in the notice, above later texts, until their next
    // action; `drive_link` also offers the site's Drive folder beside it.
    void show_outcome(const QString& line, bool drive_link = false);
    void forget_outcome();

    // The list.
    void refresh_recordings(bool rescan = true);
    std::optional<Recording> selected_recording() const;
    std::optional<ClipProgress> selected_problem() const;
    void select_relative(int offset);
    void animate_loading();
    ListSources list_sources() const;

    // Sign-in, sites and device sources (window_signin.cpp).
    void start_login();
    void restore_session();
    void login_finished(const LoginOutcome& result, const QString& error);
    // ImportFailure while busy, or from the site's recordings directory.
    void set_profile(const SiteProfile& site);
    void switch_profile(const SiteProfile& site);
    void complete_site_switch();
    void apply_site(const SiteProfile& site, bool reconnect);
    void show_site_menu();
    void logout();
    bool open_browser(const std::string& address);  // on the login worker
    void show_browser(const QString& address, const HandshakeHandle& handshake);
    // On the upload worker; false at once, or within 0.1 s, once closing is requested or `cancel` is set.
    bool confirm_approval(const ApprovalDetails& details, const std::shared_ptr<CancelEvent>& cancel);
    void show_approval_confirmation(const QVariantMap& details, const HandshakeHandle& handshake);
    void detect_e2_usb();
    // An E2 found on USB under `transport_id` is read, unless its last reading failed and its wait runs.
    void e2_usb_detected(bool found, const QString& transport_id = QString());
    void start_e2_wifi_receiver();
    void stop_e2_wifi_receiver();
    void check_for_new_e2_pc_recordings();
    SiteProfile site_profile(const AccountSite& site) const;

    // The site asked for at sign-in, and other sites' recordings on the device (window_sites.cpp).
    // Makes `site` current; a site this PC can't use leaves the window without one and says why.
    void use_site(const AccountSite& site);
    // Asks which of `sites` to use; a cancelled question leaves the window without a site.
    void ask_for_site();
    void show_other_site_recordings(int count);

    // Glasses found again after a pull (window_found_again.cpp): the USB poll's tick, and its answer.
    void look_for_lost_glasses();
    void lost_glasses_listed(const QString& serial, bool listed);

    // The import job and the connection watch (window_import.cpp).
    void start_import();
    void show_log(const QString& text);
    void clip_progress(const ClipProgress& progress);
    void source_available(const DeviceSourceHandle& source);
    void device_available(const DeviceTransport& transport, const QString& root);
    void drive_checked(const QString& error);
    void import_finished(const SyncSummaryHandle& summary, const QString& error, bool cancelled);
    bool restore_records_before_import(bool restore_verification = false);
    void forget_device();
    void flush_progress();
    void show_import_notice();
    void check_connection();
    void connection_checked(const DeviceTransport& transport, bool connected);
    // The device that was lost is found again on USB by the window itself: an E2, or glasses by their serial.
    bool found_again_by_itself() const;

    // Upload, discard, folder, Drive page and closing (window_upload.cpp).
    void start_upload();
    void cancel_upload();
    void upload_progress(const UploadProgress& progress);
    void upload_finished(const UploadOutcome& result, const QString& error, bool cancelled,
                         const QString& cleanup_error, bool local_copy_kept);
    void release_preview(const QString& unit_id, const HandshakeHandle& handshake);
    void confirm_discard();
    void perform_discard(const DiscardedItem& item);
    void discard_finished(const DiscardedItem& item, const QString& error, bool device_deleted);
    // Starts the discard confirmed while other work ran, once no import, upload or approval conversation
    // runs; true when it started.
    bool start_pending_discard();
    void show_recording_folder();
    void open_drive();
    std::string recording_name_of(const Recording& record) const;
    void start_queued_upload(const Recording& record, const QueuedApproval& approval);

    // The approvals queue (window_queue.cpp).
    void start_approval(const Recording& record);
    void approval_finished(const QString& unit_id, const QString& event_id, const QString& files_sha256,
                           const QString& error, bool cancelled);
    // Starts the oldest waiting approval's upload unless one runs, the queue is held or the window closes.
    void run_next_upload();
    // `upload_running`, `busy` and `job_kind` follow the approval and the upload that run.
    void sync_upload_running();
    void take_back_approval();
    // The person's answer to a queue stopped by a lost connection: its uploads go on, each checked again.
    void resume_queue();
    // "アップロード中の録画があります。中止して閉じますか？": true when the person chose to close.
    bool confirm_close_with_uploads();
    void save_queue();
    // The site's remembered queue, read when the site is set; offered to the person once the window is idle.
    void restore_queue();
    void offer_queue_resume(const UploadQueue& remembered);
    // The queue's recordings as the list shows them, in approval order.
    std::vector<std::pair<std::string, QueueRow>> queue_rows() const;
    // A recording of the queue or of the running approval conversation: it cannot be approved again.
    bool in_upload_work(const std::string& unit_id) const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void connect_signals();
    void join_worker();
    void build();
    QWidget* build_header();
    QWidget* build_rail();
    QWidget* build_detail();
    bool built_ = false;
};

// size_text as a QString.
QString byte_text(std::uint64_t value);
// "1.2 GB / 2.0 GB・35.0 MB/秒・残り約 23秒": the speed and time left only once the rate knows them.
QString transfer_text(std::uint64_t done, std::uint64_t total, const TransferRate& rate);

// The window style sheet; Japanese text picks the platform's UI font first, then Noto Sans CJK.
QString window_style_sheet();

}  // namespace merovane
