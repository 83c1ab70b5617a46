// The whole road in the real window: the real adb client against the emulated ADB server (no server started
// beforehand), the local service over HTTPS as the service and Drive, the browser stand-in for sign-in. Each
// scenario checks what the person sees (list, notice, controls) and what is on the device, the PC and Drive
// afterwards, and writes a screenshot of each step for a person to look at.
#include <QProcess>
#include <QScreen>
#include <QTcpServer>
#include <QtTest>

#include "desktop/recording_list.h"
#include "gui_support.h"
#include "support/adb_emulator.h"

namespace merovane {

using namespace testing;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* DARIDA_ROOT = "/sdcard/Android/data/io.merovane.darida/files/recordings";
constexpr const char* E2_ROOT = "/customer/sd";
constexpr int JOB_WAIT_MS = 180000;
constexpr const char* WIFI_TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

QString notice(const ImportWindow& w) {
    return w.status_label->isHidden() ? QString() : w.status_label->text();
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::is_directory(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int row_of_problem(const ImportWindow& w) {
    for (int row = 0; row < w.recording_list->count(); ++row) {
        if (!w.recording_list->item(row)->data(PROBLEM_NAME_ROLE).toString().isEmpty()) return row;
    }
    return -1;
}

}  // namespace

class RoadTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDir> suite;
    std::unique_ptr<AdbEmulator> emulator;
    std::unique_ptr<LocalService> service;
    std::unique_ptr<TempDir> home;
    std::unique_ptr<ServiceEnvironment> env;
    std::unique_ptr<ScopedEnv> adb_env;
    std::vector<std::string> devices;
    int shot_number = 0;

    void shot(ImportWindow& w, const QString& step) {
        const QString folder = QString(MEROVANE_SHOT_DIR) + "/" + QTest::currentTestFunction();
        QDir().mkpath(folder);
        QCoreApplication::processEvents();
        // From the display, not from the widgets: the video picture is drawn by its own native surface, which
        // a widget grab leaves black.
        w.screen()->grabWindow(w.winId()).save(
            QString("%1/%2-%3.png").arg(folder).arg(++shot_number, 2, 10, QChar('0')).arg(step));
    }

    void plug(const std::string& kind, const std::string& serial) {
        json args = {{"kind", kind}, {"serial", serial}};
        if (kind == "darida") args["packages"] = {"io.merovane.darida"};
        emulator->call("plug", args);
        devices.push_back(serial);
    }

    void sign_in(ImportWindow& w) {
        QTest::mouseClick(w.site_label, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy, 60000);
        QVERIFY2(w.profile.has_value(), qPrintable(notice(w)));
    }

    void recheck(ImportWindow& w) {
        QTest::mouseClick(w.connect_button, Qt::LeftButton);
        QCOMPARE(w.job_kind, std::optional<std::string>("import"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy, JOB_WAIT_MS);
    }

    void approve(ImportWindow& w, std::shared_ptr<DialogAnswer>* answer = nullptr) {
        auto a = answer_next_dialog("承認してアップロード");
        QVERIFY(w.upload_button->isEnabled());
        QTest::mouseClick(w.upload_button, Qt::LeftButton);
        QVERIFY(w.upload_running);
        if (answer) *answer = a;
    }

    // Drive holds the unit as a verified recording (a folder of an unfinished attempt does not count).
    bool drive_holds(const std::string& unit_id) {
        int held = 0;
        const json drive = service->control("drive", {{"siteId", "local"}});
        for (const json& unit : drive.at("recordings")) {
            if (unit.value("unitId", "") == unit_id && unit.value("held", false)) ++held;
        }
        return held == 1;
    }

    // Upload sessions the service issued for one file of a unit.
    int upload_sessions(const std::string& unit_id, const std::string& path) {
        int sessions = 0;
        const json uploads = service->control("uploads");
        for (const json& upload : uploads.at("uploads")) {
            if (upload.value("unitId", "") == unit_id && upload.value("path", "") == path) ++sessions;
        }
        return sessions;
    }

    fs::path library() const { return home->path() / "data" / "local" / "recordings"; }

  private slots:
    void initTestCase() {
        suite = std::make_unique<TempDir>();
        emulator = std::make_unique<AdbEmulator>(suite->path() / "emulator");
        service = std::make_unique<LocalService>();
        adb_env = std::make_unique<ScopedEnv>("MEROVANE_ADB", "/usr/bin/adb");
    }
    void cleanupTestCase() {
        adb_env.reset();
        service.reset();
        emulator.reset();
        suite.reset();
    }
    void init() {
        service->control("reset");
        home = std::make_unique<TempDir>();
        env = std::make_unique<ServiceEnvironment>(*service, home->path() / "browser.log");
        shot_number = 0;
    }
    void cleanup() {
        for (const std::string& serial : devices) emulator->request("remove_device", {{"device", serial}});
        devices.clear();
        env.reset();
        home.reset();
    }

    void darida_whole_road() {
        plug("darida", "GLASSES01");
        const json made = emulator->call("add_darida_recording", {{"device", "GLASSES01"}});
        const std::string name = made["name"];
        auto w = make_window(home->path());
        shot(*w, "signed-out");
        sign_in(*w);
        shot(*w, "signed-in");

        recheck(*w);
        // The imported recording is selected and plays by itself.
        QTRY_VERIFY_WITH_TIMEOUT(w->preview->player()->position() > 500, 20000);
        shot(*w, "imported");
        QCOMPARE(w->connection_label->text(), QString("接続済み"));
        QCOMPARE(phase_value(w->screen_state().phase), "ready");
        QVERIFY2(w->status_label->isHidden(),
                 qPrintable(w->status_label->text()));  // a clean run says nothing
        QCOMPARE(w->recording_list->count(), 1);
        const auto record = w->selected_recording();
        QVERIFY(record.has_value());
        QVERIFY(fs::is_directory(library() / record->unit_id));
        QCOMPARE(w->count_label->text(), QString("撮影データ 1 件"));

        std::shared_ptr<DialogAnswer> answer;
        approve(*w, &answer);
        QCOMPARE(phase_value(w->screen_state().phase), "approving");
        QTRY_VERIFY_WITH_TIMEOUT(!w->upload_running, JOB_WAIT_MS);
        shot(*w, "uploaded");
        QVERIFY(answer->answered);
        QCOMPARE(answer->title, QString("撮影データの提供を承認"));
        QVERIFY2(answer->informative.startsWith("保存先：ローカル事業所\n対象：この録画の "),
                 qPrintable(answer->informative));
        QVERIFY(
            answer->informative.endsWith("確認済みの同意：現場 1 件、撮影参加者 2 件\n\n"
                                         "映像と音声を確認し、提供してよければ承認してください。"));

        // Drive holds it, the device original is retired, the PC copy is gone, the row has left the list.
        QVERIFY(drive_holds(record->unit_id));
        const auto on_device = entries(emulator->host_path("GLASSES01", DARIDA_ROOT));
        QVERIFY2(std::none_of(on_device.begin(), on_device.end(),
                              [&](const std::string& n) { return n.find(name) != std::string::npos; }),
                 on_device.empty() ? "" : on_device.front().c_str());
        QVERIFY(!fs::exists(library() / record->unit_id));
        QCOMPARE(w->progress_states.find(name)->state, ClipState::drive_saved);
        QCOMPARE(w->recording_list->count(), 0);
        QVERIFY(w->status_label->isHidden());
        QVERIFY(w->upload_status_label->isHidden());
        QVERIFY(w->upload_states.empty());
        QCOMPARE(phase_value(w->screen_state().phase), "ready");

        // The next re-check finds nothing new and keeps the list empty.
        recheck(*w);
        QCOMPARE(w->recording_list->count(), 0);
        QVERIFY(w->status_label->isHidden());
    }

    void e2_over_usb_imports_by_itself_and_discards_a_damaged_capture() {
        plug("e2", "E2SN0001");
        emulator->call("add_e2_recording", {{"device", "E2SN0001"}});
        const json damaged =
            emulator->call("add_e2_recording", {{"device", "E2SN0001"}, {"variant", "missing"}});
        auto w = make_window(home->path());
        QVERIFY(w->auto_detect_e2);
        sign_in(*w);
        // No button pressed: the E2 poll starts the import.
        QTRY_VERIFY_WITH_TIMEOUT(w->job_kind == std::optional<std::string>("import"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        shot(*w, "imported");
        QVERIFY2(notice(*w).contains("取込対象外 1 件。残存データと診断記録をPCへ回収しました。"),
                 qPrintable(notice(*w)));
        QCOMPARE(w->recording_list->count(), 2);

        const int row = row_of_problem(*w);
        QVERIFY(row >= 0);
        w->recording_list->setCurrentRow(row);
        const auto problem = w->selected_problem();
        QVERIFY(problem.has_value());
        QCOMPARE(problem->state, ClipState::rejected);
        QVERIFY(problem->path.has_value() && fs::is_directory(*problem->path));
        const fs::path recovered = *problem->path;
        QVERIFY(w->discard_button->isEnabled());
        shot(*w, "problem-selected");

        auto answer = answer_next_dialog("Yes");
        QTest::mouseClick(w->discard_button, Qt::LeftButton);
        QVERIFY(answer->answered);
        QCOMPARE(answer->title, QString("録画を削除"));
        QCOMPARE(answer->text, QString("PCへ回収した残存データと診断記録を残し、E2上の録画を削除しますか？\n"
                                       "E2上から削除したデータは元に戻せません。"));
        // The discard, then the re-read of the device it starts.
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy && w->recording_list->count() == 1, JOB_WAIT_MS);
        shot(*w, "discarded");
        const auto on_device = entries(emulator->host_path("E2SN0001", E2_ROOT));
        const std::string damaged_name = damaged["name"];
        QVERIFY(std::none_of(on_device.begin(), on_device.end(),
                             [&](const std::string& n) { return n == damaged_name; }));
        QVERIFY(fs::is_directory(recovered));  // the recovered files and diagnosis stay on the PC
        QCOMPARE(row_of_problem(*w), -1);
    }

    void e2_over_wifi_receives_while_the_window_runs() {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const int port = probe.serverPort();
        probe.close();
        fs::create_directories(home->path() / "settings");
        std::ofstream(home->path() / "settings" / "e2-wifi-receiver.json") << json{
            {"schema", "merovane.e2-wifi-receiver.v1"},
            {"site_id", "local"},
            {"port", port},
            {"token", WIFI_TOKEN}}.dump();
        auto w = make_window(home->path());
        sign_in(*w);
        QVERIFY(w->e2_wifi_receiver != nullptr);
        QProcess sender;
        sender.start(MEROVANE_PYTHON, {QString(MEROVANE_GUI_DIR) + "/wifi_push.py", QString::number(port),
                                       WIFI_TOKEN, QString::fromStdString((home->path()).string()),
                                       "20240501_093015", "E2SN0009", "1714555815250999999"});
        QTRY_VERIFY_WITH_TIMEOUT(sender.state() == QProcess::NotRunning, 120000);
        QCOMPARE(sender.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(notice(*w), QString("E2からWi-Fiで録画を受信しました。"), 5000);
        shot(*w, "received");
        const auto stored = entries(library());
        QCOMPARE(stored.size(), std::size_t(1));
        QVERIFY(stored[0].rfind("unit_local_20240501T093015250Z_", 0) == 0);
        // Signing out stops the receiver and frees its port.
        w->logout();
        QVERIFY(w->e2_wifi_receiver == nullptr);
        QVERIFY(probe.listen(QHostAddress::Any, port));
    }

    void cable_pulled_during_an_import_restores_the_list() {
        plug("darida", "GLASSES02");
        emulator->call("add_darida_recording", {{"device", "GLASSES02"}, {"sizes", {{"rgb.mp4", 48 << 20}}}});
        auto w = make_window(home->path());
        sign_in(*w);
        emulator->call(
            "fail_pull",
            {{"device", "GLASSES02"}, {"action", "unplug"}, {"match", "rgb.mp4"}, {"after_bytes", 4 << 20}});
        recheck(*w);
        // The session counts the cut copy as failed; the connection watch then finds the device gone.
        QTRY_COMPARE_WITH_TIMEOUT(notice(*w), QString("端末との接続が切れました。再接続を待っています…"),
                                  10000);
        shot(*w, "after-unplug");
        QCOMPARE(w->connection_label->text(), QString("未接続"));
        QVERIFY(w->device_sources.empty());
        QVERIFY(entries(library()).empty());  // nothing half-copied is published
        QCOMPARE(phase_value(w->screen_state().phase), "disconnected");
        QVERIFY(!w->upload_button->isEnabled());

        // Plugged back in, the same recording imports whole.
        emulator->call("plug", {{"device", "GLASSES02"}});
        recheck(*w);
        shot(*w, "replugged");
        QCOMPARE(w->recording_list->count(), 1);
        QVERIFY(w->selected_recording().has_value());
        QCOMPARE(entries(library()).size(), std::size_t(1));
    }

    void closing_during_an_upload_waits_and_the_next_start_resumes() {
        plug("darida", "GLASSES03");
        emulator->call("add_darida_recording", {{"device", "GLASSES03"}, {"sizes", {{"rgb.mp4", 40 << 20}}}});
        std::string unit_id;
        {
            auto w = make_window(home->path());
            sign_in(*w);
            recheck(*w);
            const auto record = w->selected_recording();
            QVERIFY(record.has_value());
            unit_id = record->unit_id;
            service->control("fault", {{"kind", "chunk"}, {"count", 0}, {"bytesPerSecond", 4 << 20}});
            approve(*w);
            QTRY_VERIFY_WITH_TIMEOUT(w->upload_states[unit_id].rfind("アップロード中", 0) == 0, 60000);
            QTest::qWait(2500);
            shot(*w, "uploading");
            QVERIFY(!w->close());
            QCOMPARE(notice(*w), QString("現在の作業を中止して閉じています…"));
            QCOMPARE(phase_value(w->screen_state().phase), "closing");
            shot(*w, "closing");
            QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 60000);
            QVERIFY(!w->upload_running);
        }
        QVERIFY(!drive_holds(unit_id));
        QVERIFY(fs::is_directory(library() / unit_id));
        service->control("clear-faults");
        QCOMPARE(upload_sessions(unit_id, "rgb.mp4"), 1);

        auto w = make_window(home->path());
        sign_in(*w);
        // The interrupted upload is listed at once and can be approved once Drive was asked.
        QCOMPARE(w->recording_list->count(), 1);
        QCOMPARE(w->upload_states[unit_id], std::string("アップロードを再開できます"));
        QTRY_COMPARE_WITH_TIMEOUT(
            notice(*w),
            QString("中断したアップロードを再開できます。録画を確認して「提供を承認」を押してください。"),
            30000);
        shot(*w, "resumable");
        approve(*w);
        QTRY_VERIFY_WITH_TIMEOUT(!w->upload_running, JOB_WAIT_MS);
        shot(*w, "resumed");
        QVERIFY(drive_holds(unit_id));
        QVERIFY(!fs::exists(library() / unit_id));
        QCOMPARE(w->recording_list->count(), 0);
        // Resumed, not restarted: the session of the big file kept its bytes and was issued again.
        QCOMPARE(upload_sessions(unit_id, "rgb.mp4"), 1);
        // Without a device connected the original stays on the glasses until their next connection.
        QCOMPARE(w->progress_states.find(unit_id)->state, ClipState::drive_saved);
    }

    void cable_pulled_during_an_upload_keeps_uploading_and_the_next_connection_retires() {
        plug("darida", "GLASSES05");
        const json made = emulator->call("add_darida_recording",
                                         {{"device", "GLASSES05"}, {"sizes", {{"rgb.mp4", 16 << 20}}}});
        const std::string name = made["name"];
        auto w = make_window(home->path());
        sign_in(*w);
        recheck(*w);
        const auto record = w->selected_recording();
        QVERIFY(record.has_value());
        service->control("fault", {{"kind", "chunk"}, {"count", 0}, {"bytesPerSecond", 1 << 20}});
        approve(*w);
        QTRY_VERIFY_WITH_TIMEOUT(w->upload_states[record->unit_id].rfind("アップロード中", 0) == 0, 60000);
        emulator->call("unplug", {{"device", "GLASSES05"}});
        // The watch notices within 2.5 s; the next progress report (one per 8 MiB chunk) takes the notice
        // back.
        QTRY_COMPARE_WITH_TIMEOUT(
            notice(*w),
            QString(
                "端末との接続が切れました。アップロードを続けています。端末上の原本は再接続後に削除します。"),
            10000);
        QCOMPARE(w->connection_label->text(), QString("未接続"));
        QVERIFY(w->upload_running);
        shot(*w, "unplugged-while-uploading");
        QTRY_VERIFY_WITH_TIMEOUT(!w->upload_running, JOB_WAIT_MS);
        shot(*w, "uploaded-without-device");
        service->control("clear-faults");
        // Verified and saved; the original stays on the glasses and the row says so.
        QVERIFY(drive_holds(record->unit_id));
        QCOMPARE(notice(*w),
                 QString("アップロードは完了しました。端末からの削除は、次の接続で再試行します。"));
        QCOMPARE(w->progress_states.find(name)->state, ClipState::cleanup_pending);
        QCOMPARE(w->recording_list->count(), 1);
        QVERIFY(!fs::exists(library() / record->unit_id));
        QVERIFY(fs::is_directory(emulator->host_path("GLASSES05", std::string(DARIDA_ROOT) + "/" + name)));

        // The next connection retires the original against Drive.
        emulator->call("plug", {{"device", "GLASSES05"}});
        recheck(*w);
        shot(*w, "retired-on-reconnect");
        QCOMPARE(w->recording_list->count(), 0);
        QVERIFY(entries(emulator->host_path("GLASSES05", DARIDA_ROOT)).empty());
        QVERIFY(drive_holds(record->unit_id));
    }

    void cable_pulled_during_the_retirement_is_finished_by_the_next_connection() {
        plug("darida", "GLASSES06");
        const json made = emulator->call("add_darida_recording", {{"device", "GLASSES06"}});
        const std::string name = made["name"];
        auto w = make_window(home->path());
        sign_in(*w);
        recheck(*w);
        const auto record = w->selected_recording();
        QVERIFY(record.has_value());
        // The rename to the pending name is made on the device, then the cable goes before its answer.
        emulator->call("fail_shell",
                       {{"device", "GLASSES06"}, {"match", "&& mv -- "}, {"action", "unplug_after"}});
        approve(*w);
        QTRY_VERIFY_WITH_TIMEOUT(!w->upload_running, JOB_WAIT_MS);
        shot(*w, "cut-during-retirement");
        QVERIFY(drive_holds(record->unit_id));
        QCOMPARE(w->progress_states.find(name)->state, ClipState::cleanup_pending);
        // The upload's own notice, unless the connection watch has since seen the pulled cable and said so.
        QVERIFY2(notice(*w).startsWith("アップロードは完了しました。") ||
                     notice(*w) == "端末との接続が切れました。再接続を待っています…",
                 qPrintable(notice(*w)));
        const auto left = entries(emulator->host_path("GLASSES06", DARIDA_ROOT));
        QCOMPARE(left.size(), std::size_t(1));  // the recording, or its pending name: never lost, never two

        emulator->call("plug", {{"device", "GLASSES06"}});
        recheck(*w);
        shot(*w, "finished-on-reconnect");
        QVERIFY(entries(emulator->host_path("GLASSES06", DARIDA_ROOT)).empty());
        QCOMPARE(w->recording_list->count(), 0);
    }

    void site_switch_during_an_import_is_queued_then_applied() {
        service->control(
            "account",
            {{"sites",
              {{{"id", "local"}, {"name", "ローカル事業所"}}, {{"id", "second"}, {"name", "第二事業所"}}}},
             {"phoneLast4", "1234"}});
        plug("darida", "GLASSES07");
        emulator->call("add_darida_recording", {{"device", "GLASSES07"}, {"sizes", {{"rgb.mp4", 64 << 20}}}});
        auto w = make_window(home->path());
        sign_in(*w);
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w->device_connected, 60000);
        const SiteProfile second{"second", "第二事業所", service->https_origin()};
        w->switch_profile(second);
        QCOMPARE(notice(*w), QString("取り込みを中止し、事業所を切り替えています…"));
        QCOMPARE(phase_value(w->screen_state().phase), "switching");
        QCOMPARE(w->profile->site_id, std::string("local"));
        shot(*w, "switch-queued");
        QTRY_VERIFY_WITH_TIMEOUT(w->profile->site_id == "second", JOB_WAIT_MS);
        QCOMPARE(w->site_label->text(), QString("第二事業所"));
        QVERIFY(!w->pending_profile);
        // The same device is read again for the new site.
        QCOMPARE(w->job_kind, std::optional<std::string>("import"));
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        shot(*w, "switched");
        QVERIFY(entries(home->path() / "data" / "local" / "recordings")
                    .empty());  // the cancelled copy left nothing
    }

    void service_down_during_the_drive_check_blocks_approval() {
        plug("darida", "GLASSES04");
        emulator->call("add_darida_recording", {{"device", "GLASSES04"}});
        auto w = make_window(home->path());
        sign_in(*w);
        service->control("fault",
                         {{"path", "/api/v1/drive-recordings"}, {"count", 0}, {"action", "disconnect"}});
        recheck(*w);
        shot(*w, "drive-unreachable");
        QCOMPARE(w->recording_list->count(), 1);
        QVERIFY(!w->drive_synced);
        QVERIFY(!w->upload_button->isEnabled());
        QVERIFY(!w->completion_error.empty());
        QCOMPARE(w->upload_button->toolTip(), QString::fromStdString(w->completion_error));
        QVERIFY2(notice(*w).endsWith(QString::fromStdString(" ／ " + w->completion_error)),
                 qPrintable(notice(*w)));
        service->control("clear-faults");
        recheck(*w);
        QVERIFY(w->drive_synced);
        QVERIFY(w->upload_button->isEnabled());
    }
};

}  // namespace merovane

QTEST_MAIN(merovane::RoadTest)
#include "road_test.moc"
