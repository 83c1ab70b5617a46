// Approvals that queue, against approvals one at a time: the device holds 2×N recordings of the same size.
// The first N are approved one at a time as before the queue existed (approve, wait until the recording is on
// Drive and retired, then the next); the sum of those single uploads is the reference. The other N are
// approved as fast as a person clicks (the next click a fixed pause after the previous approval was
// confirmed), while the first upload already runs; the time from the first click until every one of them is
// on Drive and retired is measured against that sum. Driven by bench/desktop/queue.py, which starts the
// emulated glasses and the local service.
//
// Usage: bench_desktop_queue SETTINGS_AND_DATA_DIR COUNT CLICK_MS
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/icons.h"
#include "desktop/import_window.h"

using namespace merovane;

namespace {

// Confirms every approval question as soon as it shows, for the whole run.
void approve_every_dialog(QObject* owner) {
    auto* timer = new QTimer(owner);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == "承認してアップロード") b->click();
        }
    });
    timer->start();
}

bool select_first_reviewable(ImportWindow& w) {
    for (int row = 0; row < w.recording_list->count(); ++row) {
        w.recording_list->setCurrentRow(row);
        if (w.screen_state().can_approve()) return true;
    }
    return false;
}

// Saved to Drive and retired: its progress entry says so (no clean-up pending).
bool saved(const ImportWindow& w, const std::string& unit_id) {
    for (const std::string& name : w.progress_states.order()) {
        const ClipProgress* entry = w.progress_states.find(name);
        if (entry->unit_id == unit_id) return entry->state == ClipState::drive_saved;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 4) return 2;
    const std::filesystem::path home = argv[1];
    const int count = std::stoi(argv[2]);
    const int click_ms = std::stoi(argv[3]);
    set_asset_directory(MEROVANE_ASSET_DIR);
    std::filesystem::create_directories(home / "settings");
    WindowOptions options;
    options.profile_path = home / "settings" / "site.json";
    options.data_root = home / "data";
    ImportWindow w(std::move(options));
    w.show();
    approve_every_dialog(&w);

    QTest::mouseClick(w.site_label, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return !w.busy; }, 60000) || !w.profile) return 1;
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(w.connect_button, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return !w.busy; }, 3600000)) return 1;
    if (w.recording_list->count() < 2 * count) {
        std::printf("only %d recordings imported\n", w.recording_list->count());
        return 1;
    }
    std::printf("import of %d recordings: %.1f s\n", 2 * count, clock.elapsed() / 1000.0);

    // The reference: one at a time, each until it is on Drive and retired.
    double single_sum = 0;
    for (int i = 0; i < count; ++i) {
        if (!select_first_reviewable(w)) return 1;
        const std::string unit = w.selected_recording()->unit_id;
        clock.restart();
        QTest::mouseClick(w.upload_button, Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return !w.upload_running; }, 1800000) || !saved(w, unit)) return 1;
        const double seconds = clock.elapsed() / 1000.0;
        single_sum += seconds;
        std::printf("  single %2d: %.2f s\n", i + 1, seconds);
    }

    // The queue: clicked as fast as a person does, while the first upload runs.
    std::vector<std::string> units;
    clock.restart();
    for (int i = 0; i < count; ++i) {
        if (!select_first_reviewable(w)) return 1;
        units.push_back(w.selected_recording()->unit_id);
        QTest::mouseClick(w.upload_button, Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return !w.approval_record; }, 600000)) return 1;
        if (!w.upload_queue.find(units.back())) return 1;  // the approval was refused
        QTest::qWait(click_ms);
    }
    const double clicking = clock.elapsed() / 1000.0;
    if (!QTest::qWaitFor([&] { return !w.upload_running; }, 3600000)) return 1;
    const double queued = clock.elapsed() / 1000.0;
    for (const std::string& unit : units) {
        if (!saved(w, unit)) return 1;
    }

    std::printf("single uploads, one at a time (reference): sum %.1f s for %d recordings\n", single_sum,
                count);
    std::printf(
        "approvals queued (last click at %.1f s): all on Drive and retired after %.1f s (%.3fx the sum)\n",
        clicking, queued, queued / single_sum);
    std::printf("goal: within 10%% of the sum — %s\n", queued <= single_sum * 1.10 ? "met" : "NOT met");
    w.close();
    return 0;
}
