// Renders the window in its main states on a real display (run under xvfb-run) and writes one PNG per state
// into the folder given as the only argument.
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QTest>

#include <cstdio>

#include "desktop/branding.h"
#include "window_fixture.h"

using merovane::ClipState;
using merovane::testing::WindowFixture;

namespace {

std::string day(int back, const char* time) {
    return QDate::currentDate().addDays(-back).toString("yyyy/MM/dd").toStdString() + " " + time;
}

bool save(merovane::ImportWindow& window, const QString& folder, const char* name) {
    window.show();
    QTest::qWait(150);
    const QString path = folder + "/" + name + ".png";
    const bool ok = window.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

void fill_library(WindowFixture& f) {
    f.add_recording("unit_1", day(0, "09:05:12"), "rec-1");
    f.add_recording("unit_2", day(0, "10:41:03"), "rec-2");
    f.add_recording("unit_3", day(1, "23:59:30"), "rec-3");
    f.add_recording("unit_4", day(2, "14:20:00"), "rec-4");
    f.add_recording("unit_5", "2025/11/02 08:00:00", "rec-5");
    std::sort(
        f.window->all_records.begin(), f.window->all_records.end(),
        [](const merovane::Recording& a, const merovane::Recording& b) { return a.sort_key < b.sort_key; });
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setWindowIcon(merovane::app_icon());
    if (argc != 2) {
        std::fprintf(stderr, "usage: screenshots FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    bool ok = true;
    {
        WindowFixture f;
        ok &= save(*f.window, folder, "1-signed-out");
    }
    {
        WindowFixture f;
        f.sign_in();
        f.window->device_connected = true;
        f.window->drive_synced = true;
        f.window->set_connection_status("connected");
        f.window->status_label->setText("");
        f.window->refresh_recordings(false);
        ok &= save(*f.window, folder, "2-signed-in-empty");
    }
    {
        WindowFixture f;
        f.sign_in();
        fill_library(f);
        f.add_progress("rec-20250101T000000.000Z", ClipState::incomplete);
        f.add_progress(QDate::currentDate().toString("yyyyMMdd").toStdString() + "_073000",
                       ClipState::rejected, "映像ファイルが壊れています。読めるファイルをPCに回収しました。");
        f.add_progress("rec-x", ClipState::cleanup_pending, "端末の原本を削除できませんでした。");
        f.window->device_connected = true;
        f.window->drive_synced = true;
        f.window->device_transport = merovane::DeviceTransport{"adb", "3", "SERIAL"};
        f.window->device_root = "/sdcard/Android/data/io.merovane.darida/files/recordings";
        f.window->device_sources["unit_2"] = {"rec-2", nullptr};
        f.window->set_connection_status("connected");
        f.window->status_label->setText("5件の録画を確認できます。");
        f.window->refresh_recordings(false);
        f.window->recording_list->setCurrentRow(1);
        ok &= save(*f.window, folder, "3-list-with-selection");
        f.window->recording_list->setCurrentRow(6);
        ok &= save(*f.window, folder, "4-problem-selected");
    }
    {
        WindowFixture f;
        f.sign_in();
        fill_library(f);
        f.add_progress("rec-20260101T010203.000Z", ClipState::importing);
        f.add_progress("rec-20260101T020203.000Z", ClipState::verifying);
        f.window->job_kind = "import";
        f.window->busy = true;
        f.window->device_connected = true;
        f.window->upload_running = true;
        f.window->upload_record = f.window->all_records.front();
        f.window->set_connection_status("checking");
        f.window->status_label->setText("端末から録画をコピーしています…");
        f.window->progress->show();
        f.window->upload_status_label->setText("Driveへ送信中 42%");
        f.window->upload_status_label->show();
        f.window->upload_progress_bar->setValue(42);
        f.window->upload_progress_bar->show();
        f.window->refresh_recordings(false);
        f.window->animate_loading();
        ok &= save(*f.window, folder, "5-busy");
    }
    return ok ? 0 : 1;
}
