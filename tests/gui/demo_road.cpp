// The demo's unattended road: the program's own window, driven the way a person clicks through it, against
// the emulated devices and the local service that scripts/demo.py started. It signs in through the browser
// stand-in, reads the glasses, approves and uploads one recording, then swaps the glasses for an E2 (through
// the emulator's control port), lets the window find it on its own, and discards the damaged capture. A
// screenshot of the screen is written after every step. Exit status 0 when every step reached its end.
//
// Usage: demo_road SCREENSHOT_DIR EMULATOR_CONTROL_PORT GLASSES_SERIAL E2_SERIAL
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <filesystem>

#include "desktop/icons.h"
#include "desktop/import_window.h"
#include "desktop/notice_label.h"
#include "desktop/recording_list.h"

using namespace merovane;

namespace {

QString shots;
int shot_number = 0;

void shot(const QString& step) {
    QTest::qWait(300);
    const QString path = QString("%1/%2-%3.png").arg(shots).arg(++shot_number, 2, 10, QChar('0')).arg(step);
    QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("  %s\n", qPrintable(path));
    std::fflush(stdout);
}

bool emulator(quint16 port, const QByteArray& request) {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", port);
    if (!socket.waitForConnected(5000)) return false;
    socket.write(request + "\n");
    socket.waitForBytesWritten(5000);
    return socket.waitForReadyRead(30000) && socket.readLine().contains("\"ok\": true");
}

// Answers the next modal question with the button of that text, after showing it long enough for a shot.
void answer_next(const QString& button, const QString& step) {
    auto* timer = new QTimer;
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, [timer, button, step] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        timer->stop();
        timer->deleteLater();
        QTimer::singleShot(500, box, [box, button, step] {
            shot(step);
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == button || (button == "Yes" && box->standardButton(b) == QMessageBox::Yes)) {
                    b->click();
                }
            }
        });
    });
    timer->start();
}

bool wait(const std::function<bool()>& done, int ms = 180000) {
    return QTest::qWaitFor(done, ms);
}

int fail(const char* step, const ImportWindow& w) {
    std::fprintf(stderr, "demo stopped at: %s (%s)\n", step, qPrintable(w.status_label->text()));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: demo_road SCREENSHOT_DIR EMULATOR_CONTROL_PORT GLASSES_SERIAL E2_SERIAL\n");
        return 2;
    }
    shots = argv[1];
    const quint16 control = static_cast<quint16>(QString(argv[2]).toUInt());
    const QByteArray glasses = argv[3];
    const QByteArray e2 = argv[4];
    QDir().mkpath(shots);
    set_asset_directory(MEROVANE_ASSET_DIR);

    WindowOptions options;
    const std::filesystem::path home = std::filesystem::path(shots.toStdString()) / "home";
    options.profile_path = home / "settings" / "site.json";
    options.data_root = home / "data";
    std::filesystem::create_directories(home / "settings");
    ImportWindow w(std::move(options));
    w.show();
    w.move(0, 0);
    shot("signed-out");

    QTest::mouseClick(w.site_label, Qt::LeftButton);
    if (!wait([&] { return !w.busy; }) || !w.profile) return fail("sign-in", w);
    shot("signed-in");

    QTest::mouseClick(w.connect_button, Qt::LeftButton);
    QTest::qWait(700);
    shot("reading-glasses");
    if (!wait([&] { return !w.busy; }) || !w.selected_recording()) return fail("import", w);
    shot("imported");

    answer_next("承認してアップロード", "approval-dialog");
    QTest::mouseClick(w.upload_button, Qt::LeftButton);
    wait([&] { return !w.upload_running || w.upload_progress_bar->value() > 0; }, 60000);
    shot("uploading");
    if (!wait([&] { return !w.upload_running; })) return fail("upload", w);
    shot("uploaded");

    if (!emulator(control, "{\"verb\": \"unplug\", \"device\": \"" + glasses + "\"}"))
        return fail("unplug", w);
    if (!wait([&] { return !w.device_connected; }, 20000)) return fail("disconnection", w);
    shot("glasses-unplugged");

    if (!emulator(control, "{\"verb\": \"plug\", \"device\": \"" + e2 + "\"}")) return fail("plug", w);
    if (!wait([&] { return w.job_kind == std::optional<std::string>("import"); }, 20000))
        return fail("E2 detection", w);
    shot("e2-found");
    if (!wait([&] { return !w.busy; })) return fail("E2 import", w);
    shot("e2-imported");

    for (int row = 0; row < w.recording_list->count(); ++row) {
        if (!w.recording_list->item(row)->data(PROBLEM_NAME_ROLE).toString().isEmpty()) {
            w.recording_list->setCurrentRow(row);
        }
    }
    if (!w.selected_problem()) return fail("problem row", w);
    shot("problem-selected");
    answer_next("Yes", "discard-dialog");
    QTest::mouseClick(w.discard_button, Qt::LeftButton);
    if (!wait([&] { return !w.busy && !w.selected_problem(); })) return fail("discard", w);
    wait([&] { return !w.busy; });
    shot("discarded");
    w.close();
    return 0;
}
