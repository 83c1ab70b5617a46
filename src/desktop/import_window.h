// The desktop program's one window and the owner of all of its state. Its code is split by concern:
// import_window.cpp (construction, widgets, style), window_controls.cpp (screen state, controls, detail pane,
// connection chip), window_list.cpp (list rebuild, selection queries, navigation, busy dots). Every field is
// read and written on the user-interface thread only; workers report through `signals`.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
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
#include "desktop/recording_list.h"
#include "desktop/recording_rows.h"
#include "desktop/screen_state.h"
#include "storage/workspace.h"

namespace merovane {

class NoticeLabel;
class VideoPreview;

inline constexpr const char* REVIEW_GUIDE =
    "映像と音声を確認し、提供に適した録画だけを承認してください。撮影ミスや作業中の手元が確認できない録画、"
    "同意していない人や撮影を避ける対象が含まれる録画は、承認せずに削除してください。";
inline constexpr const char* SIGNED_OUT_NOTICE = "画面上部の「SMSでログイン」を押してください。";
inline constexpr const char* LOGIN_TOOLTIP = "画面上部の「SMSでログイン」からログインしてください。";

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
    std::optional<std::filesystem::path> recordings_root;
    std::vector<Recording> records;
    std::vector<Recording> all_records;
    bool drive_synced = false;
    std::string completion_error;
    std::map<std::string, std::string> upload_states;
    std::optional<Recording> upload_record;
    bool upload_saved = false;
    ProgressStates progress_states;
    std::map<std::string, DeviceSourceEntry> device_sources;
    std::set<std::string> uploaded_unit_ids;
    std::map<std::string, std::string> recording_names;
    std::set<std::string> blocked_names;
    std::optional<std::vector<Recording>> records_before_import;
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
    int e2_wifi_pc_recording_count = 0;
    bool library_dirty = false;
    int loading_phase = 0;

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
    QProgressBar* progress = nullptr;
    QLabel* count_label = nullptr;
    RecordingList* recording_list = nullptr;
    QLabel* recording_title = nullptr;
    QPushButton* previous_button = nullptr;
    QPushButton* next_button = nullptr;
    VideoPreview* preview = nullptr;
    QLabel* review_title = nullptr;
    QLabel* review_guide = nullptr;
    QPushButton* discard_button = nullptr;
    QPushButton* upload_button = nullptr;
    QLabel* upload_status_label = nullptr;
    QProgressBar* upload_progress_bar = nullptr;
    QPushButton* cancel_upload_button = nullptr;
    QAction* folder_button = nullptr;
    QAction* drive_button = nullptr;

    // Screen state and controls.
    ScreenState screen_state() const;
    void update_controls();
    void selection_changed();
    void set_connection_status(const QString& state);

    // The list.
    void refresh_recordings(bool rescan = true);
    std::optional<Recording> selected_recording() const;
    std::optional<ClipProgress> selected_problem() const;
    void select_relative(int offset);
    void animate_loading();
    ListSources list_sources() const;

    // Jobs and menus; their bodies come with the sign-in, import, upload and discard jobs.
    void show_site_menu();
    void start_import();
    void confirm_discard();
    void start_upload();
    void cancel_upload();
    void show_recording_folder();
    void open_drive();
    void restore_session();
    void flush_progress();
    void check_connection();
    void check_for_new_e2_pc_recordings();
    void detect_e2_usb();
    void show_log(const QString& text);

  private:
    void connect_signals();
    void build();
    QWidget* build_header();
    QWidget* build_rail();
    QWidget* build_detail();
    bool built_ = false;
};

// The window style sheet; Japanese text picks the platform's UI font first, then Noto Sans CJK.
QString window_style_sheet();

}  // namespace merovane
