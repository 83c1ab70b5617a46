// The whole road in the real window: the real adb client against the emulated ADB server (no server started
// beforehand), the local service over HTTPS as the service and Drive, the browser stand-in for sign-in. Each
// scenario checks what the person sees (list, notice, controls) and what is on the device, the PC and Drive
// afterwards, and writes a screenshot of each step for a person to look at.
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpServer>
#include <QUrl>
#include <QtTest>

#include "desktop/recording_list.h"
#include "desktop/recording_rows.h"
#include "desktop/site_chooser.h"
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

constexpr const char* LOST_NOTICE = "端末との接続が切れました。再接続を待っています…";
constexpr const char* LOGOUT_NOTICE =
    "ログアウトしました。画面上部の「SMSでログイン」から再ログインしてください。";

// Runs `step` every few milliseconds on the event loop, the nested loop of a modal dialog included, until it
// returns true; the flag says when that happened. The timer belongs to `owner` and goes with it.
std::shared_ptr<bool> every_tick(QObject* owner, std::function<bool()> step) {
    auto done = std::make_shared<bool>(false);
    auto* timer = new QTimer(owner);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, done, step] {
        if (*done || !step()) return;
        *done = true;
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
    return done;
}

QMessageBox* open_question() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

QAbstractButton* button_of(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

bool names_any(const std::vector<std::string>& names, const std::string& part) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

// Rows of recordings in the library (reviewable, or blocked by an import error).
int library_rows(const ImportWindow& w) {
    int rows = 0;
    for (int row = 0; row < w.recording_list->count(); ++row) {
        if (!w.recording_list->item(row)->data(PATH_ROLE).toString().isEmpty()) ++rows;
    }
    return rows;
}

// The question of which site to use, while it is shown.
SiteChooser* open_chooser(ImportWindow& w) {
    for (SiteChooser* chooser : w.findChildren<SiteChooser*>()) {
        if (chooser->isVisible()) return chooser;
    }
    return nullptr;
}

// The ADB transport id the emulated server gave the device now.
std::string transport_of(AdbEmulator& emulator, const std::string& serial) {
    const json reply = emulator.call("devices");
    for (const json& device : reply.at("devices")) {
        if (device.value("serial", "") == serial) return std::to_string(device.at("transport_id").get<int>());
    }
    return {};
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

    void shot(QWidget& w, const QString& step) {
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

    // Glasses plugged with `count` small recordings an hour apart, the first of `first_mib` MiB so that its
    // upload lasts while the person goes on; gives their names, oldest first.
    std::vector<std::string> plug_glasses_with_recordings(const std::string& serial, int count,
                                                          int first_mib) {
        plug("darida", serial);
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            json args = {{"device", serial},
                         {"created_at", "2026-09-10T0" + std::to_string(i) + ":15:00.000Z"}};
            if (i == 0) args["sizes"] = {{"rgb.mp4", first_mib << 20}};
            names.push_back(emulator->call("add_darida_recording", args)["name"]);
        }
        return names;
    }
    // An account with several sites is asked which one to use: the first is picked, as a person would.
    void sign_in(ImportWindow& w) {
        QTest::mouseClick(w.site_label, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy, 60000);
        if (SiteChooser* chooser = open_chooser(w)) pick_site(*chooser, chooser->list->item(0)->text());
        QVERIFY2(w.profile.has_value(), qPrintable(notice(w)));
    }

    // Clicks the row of `site` in the question, then its accepting button.
    void pick_site(SiteChooser& chooser, const QString& site) {
        const auto rows = chooser.list->findItems(site, Qt::MatchExactly);
        QCOMPARE(rows.size(), 1);
        QTest::mouseClick(chooser.list->viewport(), Qt::LeftButton, {},
                          chooser.list->visualItemRect(rows.front()).center());
        QVERIFY(chooser.accept_button->isEnabled());
        QTest::mouseClick(chooser.accept_button, Qt::LeftButton);
    }

    void recheck(ImportWindow& w) {
        QTest::mouseClick(w.connect_button, Qt::LeftButton);
        QCOMPARE(w.job_kind, std::optional<std::string>("import"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy, JOB_WAIT_MS);
    }

    // Approves the selected recording as a person does, and waits until its approval conversation ended.
    void approve_selected(ImportWindow& w) {
        auto answer = answer_next_dialog("承認してアップロード");
        QVERIFY(w.upload_button->isEnabled());
        QTest::mouseClick(w.upload_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w.approval_record.has_value(), 60000);
        QVERIFY2(answer->answered, qPrintable(notice(w)));
    }

    static int row_of_unit(const ImportWindow& w, const std::string& unit_id) {
        for (int row = 0; row < w.recording_list->count(); ++row) {
            const QString path = w.recording_list->item(row)->data(PATH_ROLE).toString();
            if (!path.isEmpty() && fs::path(path.toStdString()).filename() == unit_id) return row;
        }
        return -1;
    }

    static QString chip_of(const ImportWindow& w, const std::string& unit_id) {
        const int row = row_of_unit(w, unit_id);
        return row < 0 ? QString() : w.recording_list->item(row)->data(CHIP_ROLE).toString();
    }

    void select_unit(ImportWindow& w, const std::string& unit_id) {
        const int row = row_of_unit(w, unit_id);
        QVERIFY(row >= 0);
        w.recording_list->setCurrentRow(row);
        QCOMPARE(w.selected_recording()->unit_id, unit_id);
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

    // Opens the site menu as a person does and triggers its entry labelled `text`.
    void choose_from_menu(ImportWindow& w, const QString& text) {
        QTest::mouseClick(w.site_label, Qt::LeftButton);
        QMenu* menu = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr,
                                 5000);
        for (QAction* action : menu->actions()) {
            if (action->text() != text) continue;
            QVERIFY2(action->isEnabled(), qPrintable(text));
            menu->close();
            action->trigger();
            return;
        }
        QFAIL(qPrintable("no menu entry " + text));
    }

    void two_sites() {
        service->control(
            "account",
            {{"sites",
              {{{"id", "local"}, {"name", "ローカル事業所"}}, {{"id", "second"}, {"name", "第二事業所"}}}},
             {"phoneLast4", "1234"}});
    }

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
        forget_unanswered_dialogs();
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
        // The run's summary line stays for a person who looked away.
        QCOMPARE(notice(*w), QString("録画の確認が終わりました（新規 1 件・取り込み済み 0 件・要確認 0 件・"
                                     "Drive保存済みで端末から削除 0 件）"));
        QCOMPARE(w->recording_list->count(), 1);
        const auto record = w->selected_recording();
        QVERIFY(record.has_value());
        QVERIFY(fs::is_directory(library() / record->unit_id));
        // The row tells its recording apart (its title, its size, the copy verified against the device) and
        // says the length the player says.
        const QListWidgetItem* row = w->recording_list->item(0);
        QCOMPARE(row->data(CAPTION_ROLE).toString(), QString("検品ライン A の作業記録"));
        QVERIFY(row->data(VERIFIED_ROLE).toBool());
        const QString detail = row->text().section('\n', 1);
        QVERIFY2(detail.contains(QRegularExpression("・\\d+\\.\\d (KB|MB)$")), qPrintable(detail));
        QTRY_VERIFY_WITH_TIMEOUT(w->preview->player()->duration() > 0, 20000);
        QCOMPARE(w->preview->length_label()->text(), detail.section("・", 0, 0));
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
        // The row stays, marked done, until the next device re-read; what became of it stays said, with the
        // way to the Drive folder.
        QCOMPARE(w->recording_list->count(), 1);
        QCOMPARE(w->recording_list->item(0)->data(CHIP_ROLE).toString(), QString("完了"));
        const QString saved =
            QString::fromStdString(recording_time_label(record->created_text)) +
            " の録画をGoogle Driveに保存しました（4ファイル・照合済み）。端末とPCのコピーを削除しました。";
        QCOMPARE(notice(*w), saved);
        QVERIFY(!w->outcome_drive_button->isHidden());
        QVERIFY(w->upload_status_label->isHidden());
        QVERIFY(w->upload_states.empty());
        QCOMPARE(phase_value(w->screen_state().phase), "ready");
        QTest::qWait(3000);  // a person looking away: still there
        QCOMPARE(notice(*w), saved);
        const fs::path log = home->path() / "browser.log";
        const std::size_t opened_before = lines_of(log).size();
        QTest::mouseClick(w->outcome_drive_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(lines_of(log).size(), opened_before + 1, 15000);
        QCOMPARE(lines_of(log).back(), service->https_origin() + "/evidence/sites/local/approved-data");

        // The next re-check is the person's next action: the outcome gives way to what the run found.
        recheck(*w);
        QCOMPARE(w->recording_list->count(), 0);
        QVERIFY(w->outcome_drive_button->isHidden());
        QCOMPARE(notice(*w), QString("録画の確認が終わりました（新規 0 件・取り込み済み 0 件・要確認 0 件・"
                                     "Drive保存済みで端末から削除 0 件）"));
    }

    // A 256 MiB recording (and a small one beside it) over a slowed cable and a slowed link: what the window
    // says keeps moving — the count of the session, the bytes, the speed and the time left — in the import
    // and in the upload. Both stand-ins are slowed to 32 MiB a second, so each leg lasts about 8 s.
    void long_import_and_upload_show_moving_figures() {
        constexpr int SLOW = 32 << 20;
        plug("darida", "GLASSES20");
        emulator->call("add_darida_recording",
                       {{"device", "GLASSES20"}, {"sizes", {{"rgb.mp4", 256 << 20}}}});
        emulator->call("add_darida_recording", {{"device", "GLASSES20"}});
        emulator->call("slow_pull",
                       {{"device", "GLASSES20"}, {"bytes_per_second", SLOW}, {"match", "rgb.mp4"}});
        auto w = make_window(home->path());
        sign_in(*w);
        QSet<QString> counters, copy_lines, copy_rates;
        QSet<int> bar_values;
        every_tick(w.get(), [&] {
            const QString text = notice(*w);
            if (text.startsWith("録画を確認中 ")) counters.insert(text.section('\n', 0, 0));
            const qsizetype at = text.indexOf("コピー中 ");
            if (at >= 0) {
                const QString copy = text.mid(at).section('\n', 0, 0);
                copy_lines.insert(copy.section("・", 0, 0));
                if (copy.contains("/秒・残り約 ")) copy_rates.insert(copy.section("・", 1));
                bar_values.insert(w->progress->value());
            }
            return !w->busy && w->job_kind != std::optional<std::string>("import") && !copy_lines.isEmpty();
        });
        recheck(*w);
        shot(*w, "imported");
        const auto seen = [](const QSet<QString>& set) {
            return qPrintable(QStringList(set.values()).join(" | "));
        };
        QVERIFY2(counters.contains("録画を確認中 1 / 2") && counters.contains("録画を確認中 2 / 2"),
                 seen(counters));
        QVERIFY2(copy_lines.size() >= 3, seen(copy_lines));
        QVERIFY2(copy_rates.size() >= 3, seen(copy_rates));
        QVERIFY2(bar_values.size() >= 3, "the bar moved inside the recording");

        // The large one is told apart by its size, and uploaded.
        int large = -1;
        for (int row = 0; row < w->recording_list->count(); ++row) {
            // 256 MiB of video and the recording's small files beside it
            if (w->recording_list->item(row)->text().section("・", -1).startsWith("256.")) large = row;
        }
        QVERIFY(large >= 0);
        w->recording_list->setCurrentRow(large);
        service->control("fault", {{"kind", "chunk"}, {"count", 0}, {"bytesPerSecond", SLOW}});
        QSet<QString> upload_lines, upload_rates;
        QStringList steps;
        every_tick(w.get(), [&] {
            const QString text =
                w->upload_status_label->isHidden() ? QString() : w->upload_status_label->text();
            if (text.contains("アップロード中 ")) {
                upload_lines.insert(text.section("・", 0, 0));
                if (text.contains("/秒・残り約 ")) upload_rates.insert(text.section("・", 1));
            }
            const QString step = text.section(" — ", 1);
            if (!step.isEmpty() && (steps.isEmpty() || steps.back() != step.section(" · ", 0, 0)))
                steps << step.section(" · ", 0, 0);
            return !w->upload_running && !upload_lines.isEmpty();
        });
        approve(*w);
        QTRY_VERIFY_WITH_TIMEOUT(!w->upload_running, JOB_WAIT_MS);
        service->control("clear-faults");
        shot(*w, "uploaded");
        QVERIFY2(upload_lines.size() >= 4, seen(upload_lines));
        QVERIFY2(upload_rates.size() >= 3, seen(upload_rates));
        QVERIFY2(steps.contains("端末の原本を照合して削除しています…"), qPrintable(steps.join(" | ")));
        QVERIFY2(notice(*w).contains(
                     "の録画をGoogle "
                     "Driveに保存しました（4ファイル・照合済み）。端末とPCのコピーを削除しました。"),
                 qPrintable(notice(*w)));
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
        const std::string pulled_transport = transport_of(*emulator, "GLASSES02");
        recheck(*w);
        // The session counts the cut copy as failed; the window asks at once and finds the device gone, and
        // waits for the glasses to come back.
        QTRY_COMPARE_WITH_TIMEOUT(notice(*w), QString(LOST_NOTICE), 10000);
        shot(*w, "after-unplug");
        QCOMPARE(w->connection_label->text(), QString("未接続"));
        QVERIFY(w->device_sources.empty());
        QVERIFY(entries(library()).empty());  // nothing half-copied is published
        QCOMPARE(phase_value(w->screen_state().phase), "disconnected");
        QVERIFY(!w->upload_button->isEnabled());
        QTest::qWait(2500);  // a poll or more while they are away: nothing is started
        QVERIFY(!w->busy);

        // Plugged back in, the glasses are read again without the button, on their new transport, and the
        // same recording imports whole.
        const int attempts = w->import_attempt;
        emulator->call("plug", {{"device", "GLASSES02"}});
        QTRY_VERIFY_WITH_TIMEOUT(w->import_attempt > attempts, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        shot(*w, "found-again");
        QCOMPARE(w->import_attempt, attempts + 1);
        QCOMPARE(w->connection_label->text(), QString("接続済み"));
        QVERIFY(w->device_transport.has_value());
        QCOMPARE(w->device_transport->serial, std::string("GLASSES02"));
        QCOMPARE(QString::fromStdString(w->device_transport->transport_id),
                 QString::fromStdString(transport_of(*emulator, "GLASSES02")));
        QVERIFY(w->device_transport->transport_id != pulled_transport);
        QCOMPARE(w->recording_list->count(), 1);
        QVERIFY(w->selected_recording().has_value());
        QCOMPARE(entries(library()).size(), std::size_t(1));
    }

    // Approvals given while the first recording uploads wait their turn; one is taken back before its
    // upload, one changed on the PC after its approval drops out with its message, and the others reach Drive
    // and leave the device one after another, in the order the person approved them.
    void approvals_queue_while_the_first_uploads() {
        const std::vector<std::string> names = plug_glasses_with_recordings("GLASSES30", 7, 24);
        auto w = make_window(home->path());
        sign_in(*w);
        recheck(*w);
        QCOMPARE(w->recording_list->count(), 7);
        w->recording_list->setCurrentRow(0);
        std::vector<std::string> finished;  // in the order each reached 完了 (Drive verified, device retired)
        every_tick(w.get(), [&] {
            for (const QueuedApproval& a : w->upload_queue.items()) {
                if (a.step == QueueStep::done &&
                    std::find(finished.begin(), finished.end(), a.unit_id) == finished.end())
                    finished.push_back(a.unit_id);
            }
            return false;
        });
        service->control("fault", {{"kind", "chunk"}, {"count", 0}, {"bytesPerSecond", 2 << 20}});

        std::vector<std::string> approved;
        for (int i = 0; i < 7; ++i) {
            const auto record = w->selected_recording();
            QVERIFY(record.has_value());
            approved.push_back(record->unit_id);
            approve_selected(*w);
            QVERIFY2(w->upload_queue.find(record->unit_id) != nullptr, qPrintable(notice(*w)));
            if (i == 0) QVERIFY(w->upload_record.has_value());
        }
        // The first still uploads; the others wait in approval order, and the list says so.
        QVERIFY(w->upload_record.has_value());
        QCOMPARE(w->upload_record->unit_id, approved[0]);
        QCOMPARE(w->upload_queue.waiting(), std::size_t(6));
        QVERIFY2(chip_of(*w, approved[0]).startsWith("アップロード中 "),
                 qPrintable(chip_of(*w, approved[0])));
        for (int i = 1; i < 7; ++i) QCOMPARE(chip_of(*w, approved[i]), QString("待機中"));
        QVERIFY2(notice(*w).contains("前の録画に続けてアップロードします（待機中 6 件）。"),
                 qPrintable(notice(*w)));
        shot(*w, "six-waiting");

        // A waiting approval taken back: it stays reviewable on the device and the PC.
        select_unit(*w, approved[5]);
        QVERIFY(w->take_back_button->isVisible());
        QVERIFY(!w->upload_button->isEnabled());
        QTest::mouseClick(w->take_back_button, Qt::LeftButton);
        QVERIFY(w->upload_queue.find(approved[5]) == nullptr);
        QCOMPARE(chip_of(*w, approved[5]), QString("承認待ち"));
        QVERIFY2(notice(*w).endsWith("の録画の承認を取り消しました。この録画はアップロードしません。"),
                 qPrintable(notice(*w)));
        QVERIFY(!w->take_back_button->isVisible());
        shot(*w, "taken-back");

        // The last one changes on the PC after it was approved.
        write_file(library() / approved[6] / "imu.jsonl", "changed after the approval\n");
        service->control("clear-faults");
        QTRY_VERIFY_WITH_TIMEOUT(!w->upload_running, JOB_WAIT_MS);
        shot(*w, "queue-done");

        const std::vector<std::string> five(approved.begin(), approved.begin() + 5);
        QCOMPARE(finished, five);
        const auto on_device = entries(emulator->host_path("GLASSES30", DARIDA_ROOT));
        for (int i = 0; i < 5; ++i) {
            QVERIFY(drive_holds(approved[i]));
            QVERIFY(!names_any(on_device, names[i]));
            QVERIFY(!fs::exists(library() / approved[i]));
        }
        int done_rows = 0;
        for (int row = 0; row < w->recording_list->count(); ++row)
            done_rows += w->recording_list->item(row)->data(CHIP_ROLE).toString() == "完了";
        QCOMPARE(done_rows, 5);
        // Taken back and changed: neither went to Drive, both stay on the device and the PC.
        for (int i : {5, 6}) {
            QVERIFY(!drive_holds(approved[i]));
            QCOMPARE(upload_sessions(approved[i], "rgb.mp4"), 0);
            QVERIFY(names_any(on_device, names[i]));
            QVERIFY(fs::is_directory(library() / approved[i]));
        }
        QVERIFY2(notice(*w).contains("承認後に録画の内容が変わりました。もう一度確認して承認してください。"),
                 qPrintable(notice(*w)));
        QCOMPARE(chip_of(*w, approved[6]), QString("承認待ち"));
        QVERIFY(!fs::exists(home->path() / "data" / "uploads" / "local" / "upload-queue.json"));
        QCOMPARE(phase_value(w->screen_state().phase), "ready");
    }

    // Closing while one upload runs and another waits asks first; the next start offers both again, the
    // interrupted upload resumes where it stopped and the waiting one follows.
    void closing_with_a_queue_and_resuming_after_a_restart() {
        plug("darida", "GLASSES03");
        emulator->call("add_darida_recording", {{"device", "GLASSES03"},
                                                {"created_at", "2026-09-10T01:15:00.000Z"},
                                                {"sizes", {{"rgb.mp4", 40 << 20}}}});
        emulator->call("add_darida_recording",
                       {{"device", "GLASSES03"}, {"created_at", "2026-09-10T02:15:00.000Z"}});
        const fs::path queue_file = home->path() / "data" / "uploads" / "local" / "upload-queue.json";
        std::vector<std::string> units;
        {
            auto w = make_window(home->path());
            sign_in(*w);
            recheck(*w);
            w->recording_list->setCurrentRow(0);
            service->control("fault", {{"kind", "chunk"}, {"count", 0}, {"bytesPerSecond", 4 << 20}});
            for (int i = 0; i < 2; ++i) {
                units.push_back(w->selected_recording()->unit_id);
                approve_selected(*w);
            }
            QTRY_VERIFY_WITH_TIMEOUT(w->upload_states[units[0]].rfind("アップロード中", 0) == 0, 60000);
            QTest::qWait(2500);
            QCOMPARE(chip_of(*w, units[1]), QString("待機中"));
            shot(*w, "uploading-with-one-waiting");
            auto answer = answer_next_dialog("中止して閉じる");
            QVERIFY(!w->close());
            QVERIFY(answer->answered);
            QCOMPARE(answer->text, QString("アップロード中の録画があります。中止して閉じますか？"));
            QVERIFY(answer->buttons.contains("中止して閉じる") && answer->buttons.contains("キャンセル"));
            QCOMPARE(notice(*w), QString("現在の作業を中止して閉じています…"));
            QCOMPARE(phase_value(w->screen_state().phase), "closing");
            shot(*w, "closing");
            QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 60000);
            QVERIFY(!w->upload_running);
        }
        for (const std::string& unit : units) {
            QVERIFY(!drive_holds(unit));
            QVERIFY(fs::is_directory(library() / unit));
        }
        // Remembered: the interrupted upload first, then the waiting approval.
        const json remembered = json::parse(read_file(queue_file));
        QCOMPARE(remembered["approvals"].size(), std::size_t(2));
        QCOMPARE(remembered["approvals"][0]["unit_id"].get<std::string>(), units[0]);
        QVERIFY(remembered["approvals"][0]["interrupted"].get<bool>());
        QCOMPARE(remembered["approvals"][1]["unit_id"].get<std::string>(), units[1]);
        service->control("clear-faults");
        QCOMPARE(upload_sessions(units[0], "rgb.mp4"), 1);

        auto offer = answer_next_dialog("再開する");
        auto w = make_window(home->path());
        sign_in(*w);
        QTRY_VERIFY_WITH_TIMEOUT(offer->answered, 30000);
        QCOMPARE(offer->title, QString("アップロードの再開"));
        QCOMPARE(
            offer->text,
            QString("前回アップロードが終わらなかった録画が 2 件あります。続けてアップロードしますか？"));
        QTRY_VERIFY_WITH_TIMEOUT(!w->upload_running && w->upload_queue.running() == nullptr &&
                                     w->upload_queue.waiting() == 0 && !w->upload_queue.items().empty(),
                                 JOB_WAIT_MS);
        shot(*w, "resumed");
        for (const std::string& unit : units) {
            QVERIFY(drive_holds(unit));
            QVERIFY(!fs::exists(library() / unit));
            // Without a device connected the original stays on the glasses until their next connection.
            QCOMPARE(w->progress_states.find(unit)->state, ClipState::drive_saved);
        }
        // Resumed, not restarted: the session of the big file kept its bytes and was issued again.
        QCOMPARE(upload_sessions(units[0], "rgb.mp4"), 1);
        QVERIFY(!fs::exists(queue_file));
    }

    // A discard confirmed while the queue runs waits for the running upload and says so, then runs alone on
    // the device, checked as every discard is, before the next queued upload. Approved recordings are not
    // discarded: the button says why.
    void discard_while_the_queue_runs_waits_for_the_running_upload() {
        plug_glasses_with_recordings("GLASSES31", 3, 16);
        auto w = make_window(home->path());
        sign_in(*w);
        recheck(*w);
        QCOMPARE(w->recording_list->count(), 3);
        w->recording_list->setCurrentRow(0);
        service->control("fault", {{"kind", "chunk"}, {"count", 0}, {"bytesPerSecond", 2 << 20}});
        const std::string first = w->selected_recording()->unit_id;
        approve_selected(*w);
        const std::string second = w->selected_recording()->unit_id;
        approve_selected(*w);
        const auto gone = w->selected_recording();
        QVERIFY(gone && gone->unit_id != first && gone->unit_id != second);
        const std::string gone_name = w->recording_name_of(*gone);
        QTRY_VERIFY_WITH_TIMEOUT(w->upload_states[first].rfind("アップロード中", 0) == 0, 60000);

        // Approved recordings: the one waiting can be taken back first, the one uploading not at all.
        select_unit(*w, second);
        QVERIFY(!w->discard_button->isEnabled());
        QCOMPARE(
            w->discard_button->toolTip(),
            QString("承認済みでアップロードを待っている録画です。削除するには、先に「承認を取り消す」を押して"
                    "ください。"));
        select_unit(*w, first);
        QVERIFY(!w->discard_button->isEnabled());
        QCOMPARE(w->discard_button->toolTip(), QString("承認・アップロード中の録画は削除できません。"));

        select_unit(*w, gone->unit_id);
        QVERIFY(w->discard_button->isEnabled());
        auto answer = answer_next_dialog("Yes");
        QTest::mouseClick(w->discard_button, Qt::LeftButton);
        QVERIFY(answer->answered);
        QCOMPARE(answer->text,
                 QString("この録画を端末とPCから削除しますか？\n削除した録画は元に戻せません。"));
        QCOMPARE(notice(*w), QString("アップロード中の録画が終わり次第、選んだ録画を削除します。"));
        // Its row says so too, and keeps the selection.
        QCOMPARE(chip_of(*w, gone->unit_id), QString("削除待ち"));
        QCOMPARE(w->selected_recording()->unit_id, gone->unit_id);
        QCOMPARE(phase_value(w->screen_state().phase), "waiting_to_delete");
        QVERIFY(!w->discard_button->isEnabled() && !w->upload_button->isEnabled());
        QVERIFY(w->upload_record && w->upload_record->unit_id == first);
        QVERIFY(!w->upload_cancel_event->is_set());
        QVERIFY(fs::is_directory(library() / gone->unit_id));
        // The playing picture's own window draws over the question's place on its next turn of the event
        // loop, not at once: a screen picture taken right away would still show the question there.
        QTest::qWait(200);
        shot(*w, "discard-waits-for-the-upload");

        // The discard starts once the first upload and its clean-up ended, before the second upload.
        bool started = false, alone = false, second_waiting = false, first_done = false;
        every_tick(w.get(), [&] {
            if (w->job_kind != std::optional<std::string>("discard")) return false;
            started = true;
            alone = !w->upload_running;
            const QueuedApproval* next = w->upload_queue.find(second);
            second_waiting = next && next->step == QueueStep::waiting;
            const QueuedApproval* done = w->upload_queue.find(first);
            first_done = done && done->step == QueueStep::done;
            return true;
        });
        service->control("clear-faults");
        QTRY_VERIFY_WITH_TIMEOUT(started, JOB_WAIT_MS);
        QVERIFY(alone && second_waiting && first_done);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy && !w->upload_queue.pending(), JOB_WAIT_MS);
        shot(*w, "discarded-then-uploaded");

        QVERIFY(!fs::exists(library() / gone->unit_id));
        QVERIFY(!drive_holds(gone->unit_id));
        for (const std::string& unit : {first, second}) {
            QVERIFY(drive_holds(unit));
            QVERIFY(!fs::exists(library() / unit));
        }
        // Every original is gone from the glasses: the discarded one, and the two retired after their
        // uploads.
        QVERIFY(entries(emulator->host_path("GLASSES31", DARIDA_ROOT)).empty());
        QCOMPARE(phase_value(w->screen_state().phase), "ready");
    }

    // A lost connection stops the queue with one message and drops nothing; it stays stopped until the
    // person resumes it, and then every approval is checked again before its upload: one changed meanwhile
    // drops out alone, the interrupted upload resumes where it stopped.
    void a_lost_connection_stops_the_queue_until_the_person_resumes_it() {
        const std::vector<std::string> names = plug_glasses_with_recordings("GLASSES32", 3, 24);
        auto w = make_window(home->path());
        sign_in(*w);
        recheck(*w);
        w->recording_list->setCurrentRow(0);
        const json slow =
            service->control("fault", {{"kind", "chunk"}, {"count", 0}, {"bytesPerSecond", 2 << 20}});
        std::vector<std::string> units;
        for (int i = 0; i < 3; ++i) {
            units.push_back(w->selected_recording()->unit_id);
            approve_selected(*w);
        }
        QTRY_VERIFY_WITH_TIMEOUT(w->upload_states[units[0]].rfind("アップロード中", 0) == 0, 60000);
        QTest::qWait(2000);
        // The network goes: nothing reaches the service or Drive any more.
        service->control("fault", {{"action", "disconnect"}, {"count", 0}});
        service->control("clear-faults", {{"id", slow.at("id")}});
        QTRY_VERIFY_WITH_TIMEOUT(w->queue_paused && !w->upload_running, JOB_WAIT_MS);

        // One message; every approval still waits, the interrupted one first, and nothing starts by itself.
        const QString said = notice(*w);
        QVERIFY2(said.contains("Merovaneへ接続できません。インターネット接続を確認してください。") ||
                     said.contains("Google Driveとの通信が途切れました。"),
                 qPrintable(said));
        QVERIFY2(said.contains("アップロードを一時停止しました。承認した録画 3 件は待機しています。"),
                 qPrintable(said));
        QCOMPARE(said.count("\n"), 1);
        QVERIFY(w->upload_status_label->isHidden());  // said once, in the notice
        for (const std::string& unit : units) QCOMPARE(chip_of(*w, unit), QString("待機中"));
        QCOMPARE(w->upload_queue.items().front().unit_id, units[0]);
        QVERIFY(w->upload_queue.items().front().interrupted);
        QVERIFY(w->resume_queue_button->isVisible() && w->resume_queue_button->isEnabled());
        QTest::qWait(1500);
        QVERIFY(!w->upload_running && w->upload_queue.running() == nullptr);
        const json remembered =
            json::parse(read_file(home->path() / "data" / "uploads" / "local" / "upload-queue.json"));
        QCOMPARE(remembered["approvals"].size(), std::size_t(3));
        shot(*w, "stopped");

        // Meanwhile the last one changes on the PC; then the network is back and the person resumes.
        write_file(library() / units[2] / "imu.jsonl", "changed while the queue was stopped\n");
        service->control("clear-faults");
        QTest::mouseClick(w->resume_queue_button, Qt::LeftButton);
        QVERIFY(!w->queue_paused);
        QVERIFY(w->upload_running);
        QVERIFY(!w->resume_queue_button->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!w->upload_running && !w->upload_queue.pending(), JOB_WAIT_MS);
        shot(*w, "resumed");

        const auto on_device = entries(emulator->host_path("GLASSES32", DARIDA_ROOT));
        for (int i = 0; i < 2; ++i) {
            QVERIFY(drive_holds(units[i]));
            QVERIFY(!names_any(on_device, names[i]));
        }
        // Resumed, not restarted.
        QCOMPARE(upload_sessions(units[0], "rgb.mp4"), 1);
        QVERIFY(!drive_holds(units[2]));
        QVERIFY(names_any(on_device, names[2]));
        QVERIFY(fs::is_directory(library() / units[2]));
        QVERIFY2(notice(*w).contains("承認後に録画の内容が変わりました。もう一度確認して承認してください。"),
                 qPrintable(notice(*w)));
        QVERIFY(!w->queue_paused);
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

    // An account with two sites is asked which one to use. The glasses hold a recording of the other site:
    // it stays on them untouched and is said beside the count, for either site. Pulled while idle and
    // plugged back, the glasses are read again by themselves.
    void account_with_two_sites_is_asked_and_glasses_are_found_again() {
        const QString long_name =
            "株式会社メロヴェイン東日本第三物流センター北棟二階映像記録室（臨時撮影班）";
        service->control("account", {{"sites",
                                      {{{"id", "local"}, {"name", "ローカル事業所"}},
                                       {{"id", "second"}, {"name", long_name.toStdString()}}}},
                                     {"phoneLast4", "1234"}});
        plug("darida", "GLASSES14");
        const std::string theirs =
            emulator->call("add_darida_recording", {{"device", "GLASSES14"},
                                                    {"created_at", "2026-09-09T09:15:00.000Z"},
                                                    {"unit_id", "unit_local_20260909T091500000Z_ABCDEFGH"},
                                                    {"site_id", "local"}})["name"];
        const std::string fresh = emulator->call("add_darida_recording", {{"device", "GLASSES14"}})["name"];
        const fs::path theirs_metadata =
            emulator->host_path("GLASSES14", std::string(DARIDA_ROOT) + "/" + theirs + "/metadata.json");
        const std::string theirs_before = read_file(theirs_metadata);

        auto w = make_window(home->path());
        QTest::mouseClick(w->site_label, Qt::LeftButton);
        SiteChooser* chooser = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((chooser = open_chooser(*w)) != nullptr, 60000);
        QVERIFY(!w->profile);
        QCOMPARE(w->site_label->text(), QString("事業所を選択"));
        QCOMPARE(chooser->list->count(), 2);
        shot(*chooser, "site-question");
        pick_site(*chooser, long_name);
        QVERIFY(w->profile.has_value());
        QCOMPARE(w->profile->site_id, std::string("second"));
        QCOMPARE(w->site_label->text(), long_name);  // drawn elided when the header has no room

        recheck(*w);
        w->resize(w->minimumSize());
        QTest::qWait(500);  // the display draws the new size
        shot(*w, "second-site-at-smallest-size");
        QCOMPARE(w->recording_list->count(), 1);
        QCOMPARE(w->count_label->text(), QString("撮影データ 1 件"));
        QVERIFY(w->other_site_label->isVisible());
        QCOMPARE(w->other_site_label->text(), QString("この端末には別の事業所の録画が 1 件あります"));
        QCOMPARE(read_file(theirs_metadata), theirs_before);  // untouched
        const auto second_library = entries(home->path() / "data" / "second" / "recordings");
        QCOMPARE(second_library.size(), std::size_t(1));
        QVERIFY(second_library[0].rfind("unit_second_", 0) == 0);
        w->resize(1180, 680);

        // The other site from the menu, as before: the connected glasses are read for it, and now the
        // recording labelled for the second site is the other site's.
        choose_from_menu(*w, "ローカル事業所");
        QCOMPARE(w->profile->site_id, std::string("local"));
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        shot(*w, "local-site");
        QCOMPARE(w->recording_list->count(), 1);
        QCOMPARE(entries(library()), std::vector<std::string>{"unit_local_20260909T091500000Z_ABCDEFGH"});
        QCOMPARE(w->other_site_label->text(), QString("この端末には別の事業所の録画が 1 件あります"));
        QVERIFY(w->other_site_label->isVisible());
        QVERIFY(fs::is_directory(emulator->host_path("GLASSES14", std::string(DARIDA_ROOT) + "/" + fresh)));

        // Pulled while idle, then plugged back: read again without the button, on a new transport.
        const std::string pulled_transport = transport_of(*emulator, "GLASSES14");
        emulator->call("unplug", {{"device", "GLASSES14"}});
        QTRY_COMPARE_WITH_TIMEOUT(notice(*w), QString(LOST_NOTICE), 10000);
        QVERIFY(!w->other_site_label->isVisible());
        QCOMPARE(w->recording_list->count(), 1);  // the row stays reviewable
        shot(*w, "pulled");
        const int attempts = w->import_attempt;
        emulator->call("plug", {{"device", "GLASSES14"}});
        QTRY_VERIFY_WITH_TIMEOUT(w->import_attempt > attempts, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        shot(*w, "found-again");
        QCOMPARE(w->connection_label->text(), QString("接続済み"));
        QCOMPARE(QString::fromStdString(w->device_transport->transport_id),
                 QString::fromStdString(transport_of(*emulator, "GLASSES14")));
        QVERIFY(w->device_transport->transport_id != pulled_transport);
        QCOMPARE(w->recording_list->count(), 1);
        QVERIFY(!w->device_sources.empty());  // approvable again on the new connection
        QCOMPARE(w->other_site_label->text(), QString("この端末には別の事業所の録画が 1 件あります"));
        QVERIFY(w->other_site_label->isVisible());
        QCOMPARE(read_file(theirs_metadata), theirs_before);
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

    void e2_cable_pulled_when_idle_and_mid_copy_loses_nothing() {
        plug("e2", "E2SN0021");
        const std::string first = emulator->call("add_e2_recording", {{"device", "E2SN0021"}})["name"];
        auto w = make_window(home->path());
        sign_in(*w);
        QTRY_VERIFY_WITH_TIMEOUT(w->job_kind == std::optional<std::string>("import"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        shot(*w, "imported-by-itself");
        QCOMPARE(w->recording_list->count(), 1);
        QCOMPARE(w->connection_label->text(), QString("接続済み"));
        QCOMPARE(entries(library()).size(), std::size_t(1));

        // Pulled while idle: the watch drops the device, the row stays and can still be reviewed.
        emulator->call("unplug", {{"device", "E2SN0021"}});
        QTRY_COMPARE_WITH_TIMEOUT(notice(*w), QString(LOST_NOTICE), 10000);
        shot(*w, "pulled-while-idle");
        QCOMPARE(w->connection_label->text(), QString("未接続"));
        QCOMPARE(phase_value(w->screen_state().phase), "disconnected");
        QVERIFY(w->device_sources.empty());
        QCOMPARE(w->recording_list->count(), 1);
        QVERIFY(w->selected_recording().has_value());
        QVERIFY(!w->discard_button->isEnabled());  // the device is gone: nothing to delete it from

        // A bigger capture made meanwhile; plugged back, the E2 imports by itself, and the cable goes
        // mid-copy.
        const std::string big =
            emulator->call("add_e2_recording",
                           {{"device", "E2SN0021"}, {"sizes", {{"Camera0/video.mp4", 12 << 20}}}})["name"];
        emulator->call(
            "slow_pull",
            {{"device", "E2SN0021"}, {"bytes_per_second", 2 << 20}, {"match", big + "/Camera0/video.mp4"}});
        emulator->call("plug", {{"device", "E2SN0021"}});
        QTRY_VERIFY_WITH_TIMEOUT(w->job_kind == std::optional<std::string>("import"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(
            w->progress_states.find(big) && w->progress_states.find(big)->state == ClipState::importing,
            60000);
        QTest::qWait(1000);
        emulator->call("unplug", {{"device", "E2SN0021"}});
        QTRY_COMPARE_WITH_TIMEOUT(notice(*w), QString(LOST_NOTICE), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        shot(*w, "pulled-mid-copy");
        QCOMPARE(notice(*w), QString(LOST_NOTICE));
        QCOMPARE(w->connection_label->text(), QString("未接続"));
        QCOMPARE(phase_value(w->screen_state().phase), "disconnected");
        // The cut pull usually ends the run before the watch sees the cable gone: the complete recording
        // stays reviewable and the cut capture is at most an import-error row, never a reviewable recording.
        QCOMPARE(library_rows(*w), 1);
        QVERIFY(w->recording_list->count() <= 2);
        if (const int row = row_of_problem(*w); row >= 0) {
            QCOMPARE(w->recording_list->item(row)->data(PROBLEM_NAME_ROLE).toString(),
                     QString::fromStdString(big));
            QCOMPARE(w->progress_states.find(big)->state, ClipState::error);
        }
        // Only the complete copy is in the library, and it reads as a whole recording.
        QCOMPARE(entries(library()).size(), std::size_t(1));
        QCOMPARE(scan_recordings(library()).size(), std::size_t(1));
        auto on_device = entries(emulator->host_path("E2SN0021", E2_ROOT));
        QVERIFY(names_any(on_device, first) && names_any(on_device, big));

        // Plugged back once more: imported by itself again, one copy of each.
        emulator->call("clear_faults", {{"device", "E2SN0021"}});
        emulator->call("plug", {{"device", "E2SN0021"}});
        QTRY_VERIFY_WITH_TIMEOUT(w->job_kind == std::optional<std::string>("import"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        shot(*w, "replugged");
        QVERIFY2(notice(*w).startsWith("録画の確認が終わりました（新規 1 件・取り込み済み 1 件・"),
                 qPrintable(notice(*w)));
        QCOMPARE(w->connection_label->text(), QString("接続済み"));
        QCOMPARE(w->recording_list->count(), 2);
        QCOMPARE(row_of_problem(*w), -1);
        QCOMPARE(entries(library()).size(), std::size_t(2));
        QCOMPARE(scan_recordings(library()).size(), std::size_t(2));
        on_device = entries(emulator->host_path("E2SN0021", E2_ROOT));
        QVERIFY(names_any(on_device, first) && names_any(on_device, big));  // originals wait for the upload
    }

    void discarding_a_darida_recording_asks_then_deletes_it_everywhere() {
        plug("darida", "GLASSES08");
        const std::string kept = emulator->call("add_darida_recording", {{"device", "GLASSES08"}})["name"];
        const std::string gone = emulator->call("add_darida_recording", {{"device", "GLASSES08"}})["name"];
        auto w = make_window(home->path());
        sign_in(*w);
        recheck(*w);
        QCOMPARE(w->recording_list->count(), 2);
        w->recording_list->setCurrentRow(1);
        const auto record = w->selected_recording();
        QVERIFY(record.has_value());
        QCOMPARE(w->recording_name_of(*record), gone);
        QVERIFY(w->discard_button->isEnabled());
        const std::string question = "この録画を端末とPCから削除しますか？\n削除した録画は元に戻せません。";

        // Cancel leaves everything as it was.
        const QString notice_before = notice(*w);
        auto answer = answer_next_dialog("Cancel");
        QTest::mouseClick(w->discard_button, Qt::LeftButton);
        QVERIFY(answer->answered);
        QCOMPARE(answer->title, QString("録画を削除"));
        QCOMPARE(answer->text, QString::fromStdString(question));
        QStringList buttons = answer->buttons;
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"キャンセル", "削除する"}));  // Japanese, whatever the system offers
        QVERIFY(!w->busy);
        QCOMPARE(phase_value(w->screen_state().phase), "ready");
        QCOMPARE(w->recording_list->count(), 2);
        QCOMPARE(w->selected_recording()->unit_id, record->unit_id);
        QVERIFY(fs::is_directory(library() / record->unit_id));
        QCOMPARE(entries(emulator->host_path("GLASSES08", DARIDA_ROOT)).size(), std::size_t(2));
        QCOMPARE(notice(*w), notice_before);

        // Yes deletes the device original and the PC copy, says so, and reads the device again.
        answer = answer_next_dialog("Yes");
        QTest::mouseClick(w->discard_button, Qt::LeftButton);
        QVERIFY(answer->answered);
        QCOMPARE(answer->text, QString::fromStdString(question));
        QCOMPARE(phase_value(w->screen_state().phase), "deleting");
        QCOMPARE(notice(*w), QString("端末上の録画を確認して削除しています…"));
        shot(*w, "deleting");
        // The discard's end and the re-read it starts come in one turn of the event loop; the re-read's own
        // notices show below "録画を削除しました。", which stays.
        std::optional<std::string> next_job;
        QString notice_at_end;
        every_tick(w.get(), [&] {
            if (w->job_kind == std::optional<std::string>("discard")) return false;
            next_job = w->job_kind.value_or("none");
            notice_at_end = notice(*w);
            return true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(next_job.has_value(), JOB_WAIT_MS);
        QCOMPARE(*next_job, std::string("import"));
        QCOMPARE(notice_at_end, QString("録画を削除しました。\nUSB接続を確認しています…"));
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        shot(*w, "deleted-and-reread");
        QCOMPARE(notice(*w),
                 QString("録画を削除しました。\n録画の確認が終わりました（新規 0 件・取り込み済み 1 件・"
                         "要確認 0 件・Drive保存済みで端末から削除 0 件）"));
        QCOMPARE(w->recording_list->count(), 1);
        QCOMPARE(w->recording_name_of(*w->selected_recording()), kept);
        QVERIFY(!fs::exists(library() / record->unit_id));
        QCOMPARE(entries(library()).size(), std::size_t(1));
        const auto on_device = entries(emulator->host_path("GLASSES08", DARIDA_ROOT));
        QCOMPARE(on_device, std::vector<std::string>{kept});
        QCOMPARE(w->connection_label->text(), QString("接続済み"));
        QCOMPARE(phase_value(w->screen_state().phase), "ready");
    }

    void discard_confirmed_during_an_import_runs_when_it_ends_on_the_pinned_device() {
        plug("darida", "GLASSES09");
        const std::string gone = emulator->call("add_darida_recording", {{"device", "GLASSES09"}})["name"];
        const std::string big = emulator->call(
            "add_darida_recording", {{"device", "GLASSES09"}, {"sizes", {{"rgb.mp4", 12 << 20}}}})["name"];
        emulator->call("slow_pull",
                       {{"device", "GLASSES09"}, {"bytes_per_second", 2 << 20}, {"match", big + "/rgb.mp4"}});
        auto w = make_window(home->path());
        sign_in(*w);
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        // The first recording becomes reviewable while the big one is still being copied.
        QTRY_VERIFY_WITH_TIMEOUT(w->selected_recording() && w->discard_button->isEnabled(), 60000);
        QCOMPARE(w->job_kind, std::optional<std::string>("import"));
        QCOMPARE(phase_value(w->screen_state().phase), "copying");
        const auto record = w->selected_recording();
        QCOMPARE(w->recording_name_of(*record), gone);
        QVERIFY(w->device_transport.has_value());
        const DeviceTransport pinned = *w->device_transport;

        auto answer = answer_next_dialog("Yes");
        QTest::mouseClick(w->discard_button, Qt::LeftButton);
        QVERIFY(answer->answered);
        QCOMPARE(notice(*w), QString("取り込みを止めて、選んだ録画を削除します…"));
        QCOMPARE(phase_value(w->screen_state().phase), "waiting_to_delete");
        QVERIFY(!w->discard_button->isEnabled() && !w->upload_button->isEnabled() &&
                !w->connect_button->isEnabled());
        shot(*w, "discard-queued");
        emulator->call("clear_faults", {{"device", "GLASSES09"}});

        // The discard starts as the cancelled import ends, on the transport that run pinned.
        std::optional<DeviceTransport> used;
        std::string phase_while_deleting;
        every_tick(w.get(), [&] {
            if (w->job_kind != std::optional<std::string>("discard")) return false;
            used = w->device_transport;
            phase_while_deleting = phase_value(w->screen_state().phase);
            return true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(used.has_value(), JOB_WAIT_MS);
        QVERIFY(*used == pinned);
        QCOMPARE(phase_while_deleting, std::string("deleting"));
        // Then the device is read again: the big recording comes whole, the discarded one is gone everywhere.
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy && w->recording_list->count() == 1, JOB_WAIT_MS);
        shot(*w, "discarded-and-reread");
        QCOMPARE(w->recording_name_of(*w->selected_recording()), big);
        QVERIFY(!fs::exists(library() / record->unit_id));
        QCOMPARE(entries(library()).size(), std::size_t(1));
        QCOMPARE(entries(emulator->host_path("GLASSES09", DARIDA_ROOT)), std::vector<std::string>{big});
        QCOMPARE(phase_value(w->screen_state().phase), "ready");
    }

    void site_switch_during_an_upload_waits_for_its_end_and_sign_out_is_refused() {
        two_sites();
        plug("darida", "GLASSES10");
        emulator->call("add_darida_recording", {{"device", "GLASSES10"}, {"sizes", {{"rgb.mp4", 8 << 20}}}});
        auto w = make_window(home->path());
        sign_in(*w);
        recheck(*w);
        const auto record = w->selected_recording();
        QVERIFY(record.has_value());
        service->control("fault", {{"kind", "chunk"}, {"count", 0}, {"bytesPerSecond", 2 << 20}});
        approve(*w);
        QTRY_VERIFY_WITH_TIMEOUT(w->upload_states[record->unit_id].rfind("アップロード中", 0) == 0, 60000);

        // Signing out while busy does nothing.
        choose_from_menu(*w, "ログアウト");
        QVERIFY(w->profile.has_value());
        QCOMPARE(w->site_label->text(), QString("ローカル事業所"));
        QVERIFY(w->upload_running);
        QVERIFY(fs::exists(home->path() / "settings" / "session.token"));
        QVERIFY(notice(*w) != LOGOUT_NOTICE);

        choose_from_menu(*w, "第二事業所");
        QCOMPARE(notice(*w), QString("アップロード中の録画が終わり次第、事業所を切り替えます。"
                                     "待機中の録画は、この事業所に戻ると再開できます。"));
        QCOMPARE(phase_value(w->screen_state().phase), "switching");
        QVERIFY(!w->upload_cancel_event->is_set());
        shot(*w, "switch-queued");
        // The site stays until the upload has ended, and the upload is not cut short by the switch.
        while (w->upload_running) {
            QCOMPARE(w->profile->site_id, std::string("local"));
            QTest::qWait(20);
        }
        // The switch follows once the upload's device clean-up has ended too.
        QTRY_COMPARE_WITH_TIMEOUT(w->profile->site_id, std::string("second"), JOB_WAIT_MS);
        QCOMPARE(w->site_label->text(), QString("第二事業所"));
        service->control("clear-faults");
        QVERIFY(drive_holds(record->unit_id));
        QVERIFY(!fs::exists(library() / record->unit_id));
        QVERIFY(entries(emulator->host_path("GLASSES10", DARIDA_ROOT)).empty());
        // The connected device is read again for the new site: nothing is left on it.
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        shot(*w, "switched-after-upload");
        QCOMPARE(w->recording_list->count(), 0);
        QCOMPARE(phase_value(w->screen_state().phase), "ready");
    }

    void closing_while_the_approval_question_is_open_releases_the_upload() {
        plug("darida", "GLASSES11");
        const std::string name = emulator->call("add_darida_recording", {{"device", "GLASSES11"}})["name"];
        std::string unit_id;
        {
            auto w = make_window(home->path());
            sign_in(*w);
            recheck(*w);
            unit_id = w->selected_recording()->unit_id;
            QString title;
            bool refused = false;
            QString closing_notice;
            bool released_with_question_open = false;
            QElapsedTimer since;
            auto done = every_tick(w.get(), [&] {
                QMessageBox* box = open_question();
                if (!since.isValid()) {
                    if (!box) return false;
                    title = box->windowTitle();
                    shot(*w, "question-open");
                    shot(*box, "question");
                    since.start();
                    refused = !w->close();  // as the program's interrupt handler asks
                    closing_notice = notice(*w);
                    return false;
                }
                if (w->upload_running || w->isVisible()) return false;
                qInfo("upload ended %lld ms after the close request",
                      static_cast<long long>(since.elapsed()));
                released_with_question_open = box != nullptr;
                // A late "approve" is ignored: its worker has already given up.
                if (box) button_of(box, "承認してアップロード")->click();
                return true;
            });
            QTest::mouseClick(w->upload_button, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(*done, 60000);
            QCOMPARE(title, QString("撮影データの提供を承認"));
            QVERIFY(refused);
            QCOMPARE(closing_notice, QString("現在の作業を中止して閉じています…"));
            QVERIFY(released_with_question_open);
            QVERIFY(!w->isVisible());
            QTest::qWait(500);
        }
        // Nothing went to Drive or was approved; the PC copy and the device original are both kept.
        QVERIFY(!drive_holds(unit_id));
        QCOMPARE(upload_sessions(unit_id, "rgb.mp4"), 0);
        for (const json& approval : service->control("approvals").at("approvals"))
            QVERIFY2(approval.value("status", "") != "complete", approval.dump().c_str());
        QVERIFY(fs::is_directory(library() / unit_id));
        QVERIFY(fs::is_directory(emulator->host_path("GLASSES11", std::string(DARIDA_ROOT) + "/" + name)));
    }

    void cancel_while_the_approval_question_is_open_ends_the_upload_cancelled() {
        plug("darida", "GLASSES12");
        const std::string name = emulator->call("add_darida_recording", {{"device", "GLASSES12"}})["name"];
        auto w = make_window(home->path());
        sign_in(*w);
        recheck(*w);
        const auto record = w->selected_recording();
        QVERIFY(record.has_value());
        bool released_with_question_open = false;
        bool cancelled = false;
        auto done = every_tick(w.get(), [&] {
            QMessageBox* box = open_question();
            if (!cancelled) {
                if (!box) return false;
                // The question is modal, so only the program itself can press the window's cancel here.
                w->cancel_upload_button->click();
                cancelled = true;
                return false;
            }
            if (w->upload_running) return false;
            released_with_question_open = box != nullptr;
            if (box) button_of(box, "承認してアップロード")->click();
            return true;
        });
        QTest::mouseClick(w->upload_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(*done, 60000);
        QVERIFY(released_with_question_open);
        QTest::qWait(500);
        shot(*w, "cancelled");
        QCOMPARE(notice(*w),
                 QString("アップロードを中止しました。同じ録画を選んで「提供を承認」を押すと再開できます。"));
        QVERIFY(w->upload_status_label->isHidden());  // said once, in the notice
        QCOMPARE(w->upload_states[record->unit_id], std::string("中止・再開できます"));
        QVERIFY(!w->upload_running && !w->busy);
        QCOMPARE(phase_value(w->screen_state().phase), "ready");
        QCOMPARE(w->selected_recording()->unit_id, record->unit_id);  // reviewable again
        QVERIFY(w->upload_button->isEnabled());
        QVERIFY(!drive_holds(record->unit_id));
        QCOMPARE(upload_sessions(record->unit_id, "rgb.mp4"), 0);
        QVERIFY(fs::is_directory(library() / record->unit_id));
        QVERIFY(fs::is_directory(emulator->host_path("GLASSES12", std::string(DARIDA_ROOT) + "/" + name)));
    }

    void sign_out_during_an_import_does_nothing() {
        plug("darida", "GLASSES13");
        const std::string big = emulator->call(
            "add_darida_recording", {{"device", "GLASSES13"}, {"sizes", {{"rgb.mp4", 12 << 20}}}})["name"];
        emulator->call("slow_pull",
                       {{"device", "GLASSES13"}, {"bytes_per_second", 3 << 20}, {"match", big + "/rgb.mp4"}});
        auto w = make_window(home->path());
        sign_in(*w);
        QTest::mouseClick(w->connect_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            w->progress_states.find(big) && w->progress_states.find(big)->state == ClipState::importing,
            60000);
        choose_from_menu(*w, "ログアウト");
        shot(*w, "sign-out-refused");
        QVERIFY(w->profile.has_value());
        QCOMPARE(w->site_label->text(), QString("ローカル事業所"));
        QCOMPARE(w->job_kind, std::optional<std::string>("import"));
        QVERIFY(fs::exists(home->path() / "settings" / "session.token"));
        QVERIFY(notice(*w) != LOGOUT_NOTICE);
        emulator->call("clear_faults", {{"device", "GLASSES13"}});
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        // The run went on to its end and the session still works at the service.
        QCOMPARE(w->recording_list->count(), 1);
        QVERIFY(w->drive_synced);
        QVERIFY(w->upload_button->isEnabled());
    }

    void folder_action_opens_the_library_and_names_a_vanished_folder() {
        plug("e2", "E2SN0022");
        emulator->call("add_e2_recording", {{"device", "E2SN0022"}});
        emulator->call("add_e2_recording", {{"device", "E2SN0022"}, {"variant", "missing"}});
        auto w = make_window(home->path());
        sign_in(*w);
        QTRY_VERIFY_WITH_TIMEOUT(w->job_kind == std::optional<std::string>("import"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, JOB_WAIT_MS);
        QVERIFY(w->selected_recording().has_value());
        const fs::path log = home->path() / "browser.log";
        const std::size_t opened_before = lines_of(log).size();

        // A recording: the desktop's URL opener is given the folder that holds it.
        choose_from_menu(*w, "録画フォルダを表示");
        QTRY_COMPARE_WITH_TIMEOUT(lines_of(log).size(), opened_before + 1, 15000);
        QCOMPARE(
            QString::fromStdString(lines_of(log).back()),
            QString::fromUtf8(QUrl::fromLocalFile(QString::fromStdString(library().string())).toEncoded()));

        // A problem entry whose recovered folder was deleted meanwhile.
        w->recording_list->setCurrentRow(row_of_problem(*w));
        const auto problem = w->selected_problem();
        QVERIFY(problem.has_value() && problem->path.has_value());
        QCOMPARE(w->folder_button->text(), QString("診断フォルダを表示"));
        fs::remove_all(*problem->path);
        choose_from_menu(*w, "診断フォルダを表示");
        QCOMPARE(
            notice(*w),
            QString(
                "録画フォルダが見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。"));
        shot(*w, "folder-missing");
        QTest::qWait(1000);
        QCOMPARE(lines_of(log).size(), opened_before + 1);  // nothing more was opened
    }
};

}  // namespace merovane

QTEST_MAIN(merovane::RoadTest)
#include "road_test.moc"
