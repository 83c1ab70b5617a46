// Responsiveness of the window while it works: a watchdog timer on the user-interface thread ticks every 10
// ms and records the longest gap between two ticks, first while the window sits idle (the reference, same
// length as the work), then during the import and the upload of one big recording, and while an E2 pushes one
// big recording over Wi-Fi to the window's receiver. Driven by bench/desktop/road.py, which starts the
// emulated glasses and the local service, writes the receiver's configuration and prepares the E2's
// recording.
//
// Usage: bench_desktop_road SETTINGS_AND_DATA_DIR [--trace]
// The Wi-Fi phase runs when MEROVANE_BENCH_WIFI_PUSH holds the push command as a JSON array of strings.
// Prints: the longest stall of each phase in milliseconds, the phase's length, and the ratio to idle.
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "desktop/icons.h"
#include "desktop/import_window.h"

using namespace merovane;

namespace {

constexpr int TICK_MS = 10;
constexpr int TRACE_MS = 40;
bool trace = false;

// Measures the longest interval between ticks beyond the tick itself.
class Watchdog {
  public:
    Watchdog() {
        timer_.setInterval(TICK_MS);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (trace && last_ >= 0 && now - last_ > TRACE_MS * 1000000LL)
                std::printf("  stall %.1f ms at %.2f s\n", (now - last_) / 1e6 - TICK_MS, last_ / 1e9);
            if (last_ >= 0 && now - last_ > longest_) {
                longest_ = now - last_;
                at_ = last_;
            }
            last_ = now;
        });
    }
    void start() {
        longest_ = 0;
        last_ = -1;
        clock_.start();
        timer_.start();
    }
    double stop() {
        timer_.stop();
        return std::max(0.0, longest_ / 1e6 - TICK_MS);
    }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 longest_ = 0;
    qint64 at_ = 0;

  public:
    // Seconds from the phase's start to the beginning of its longest stall.
    double stall_at() const { return at_ / 1e9; }
};

void approve_next_dialog() {
    auto* timer = new QTimer;
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        timer->stop();
        timer->deleteLater();
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == "承認してアップロード") b->click();
        }
    });
    timer->start();
}

class WindowShowLog : public QObject {
  public:
    explicit WindowShowLog(const QElapsedTimer& phase) : phase_(phase) {}
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(object);
        if (event->type() == QEvent::Show && widget && widget->isWindow() && phase_.isValid())
            std::printf("  window %s shown at %.2f s\n", object->metaObject()->className(),
                        phase_.elapsed() / 1e3);
        return false;
    }

  private:
    const QElapsedTimer& phase_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    trace = argc == 3 && std::string(argv[2]) == "--trace";
    if (argc != 2 && !trace) return 2;
    set_asset_directory(MEROVANE_ASSET_DIR);
    const std::filesystem::path home = argv[1];
    std::filesystem::create_directories(home / "settings");
    WindowOptions options;
    options.profile_path = home / "settings" / "site.json";
    options.data_root = home / "data";
    ImportWindow w(std::move(options));
    // With --trace, every stall over TRACE_MS and every window shown is printed with its time in the phase.
    QElapsedTimer phase;
    WindowShowLog show_log(phase);
    if (trace) app.installEventFilter(&show_log);
    w.show();

    QTest::mouseClick(w.site_label, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return !w.busy; }, 60000) || !w.profile) return 1;

    Watchdog dog;
    dog.start();
    phase.start();
    QTest::mouseClick(w.connect_button, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return !w.busy; }, 1800000) || !w.selected_recording()) return 1;
    const double import_stall = dog.stop();
    const double import_at = dog.stall_at();
    const double import_seconds = phase.elapsed() / 1000.0;

    dog.start();
    phase.start();
    approve_next_dialog();
    QTest::mouseClick(w.upload_button, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return !w.upload_running; }, 1800000)) return 1;
    const double upload_stall = dog.stop();
    const double upload_at = dog.stall_at();
    const double upload_seconds = phase.elapsed() / 1000.0;
    if (!w.upload_states.empty()) return 1;  // the upload was not verified

    // The E2's push: every file checked and sent, then the finish, which hashes the whole recording on the
    // receiver's connection thread while the window polls the count of received recordings.
    double wifi_stall = 0, wifi_at = 0, wifi_seconds = 0;
    const QJsonArray push = QJsonDocument::fromJson(qgetenv("MEROVANE_BENCH_WIFI_PUSH")).array();
    if (!push.isEmpty()) {
        if (!w.e2_wifi_receiver) return 1;
        QStringList arguments;
        for (int i = 1; i < push.size(); ++i) arguments << push[i].toString();
        QProcess sender;
        sender.setStandardOutputFile(QProcess::nullDevice());
        if (!trace) sender.setStandardErrorFile(QProcess::nullDevice());
        dog.start();
        phase.start();
        sender.start(push[0].toString(), arguments);
        if (!QTest::qWaitFor([&] { return sender.state() == QProcess::NotRunning; }, 1800000) ||
            sender.exitStatus() != QProcess::NormalExit || sender.exitCode() != 0)
            return 1;
        if (!QTest::qWaitFor([&] { return w.e2_wifi_pc_recording_count == 1; }, 10000)) return 1;
        wifi_stall = dog.stop();
        wifi_at = dog.stall_at();
        wifi_seconds = phase.elapsed() / 1000.0;
    }

    dog.start();
    QTest::qWait(static_cast<int>(std::min(30.0, import_seconds + upload_seconds + wifi_seconds) * 1000));
    const double idle_stall = std::max(dog.stop(), 0.1);

    std::printf("idle window (reference): longest UI stall %.1f ms\n", idle_stall);
    std::printf("import  (%.1f s): longest UI stall %.1f ms at %.1f s (%.1fx idle)\n", import_seconds,
                import_stall, import_at, import_stall / idle_stall);
    std::printf(
        "upload  (%.1f s, approval dialog included): longest UI stall %.1f ms at %.1f s (%.1fx idle)\n",
        upload_seconds, upload_stall, upload_at, upload_stall / idle_stall);
    if (!push.isEmpty())
        std::printf("Wi-Fi push (%.1f s, finish included): longest UI stall %.1f ms at %.1f s (%.1fx idle)\n",
                    wifi_seconds, wifi_stall, wifi_at, wifi_stall / idle_stall);
    std::printf("goal: never over 100 ms — %s\n",
                std::max({import_stall, upload_stall, wifi_stall}) <= 100 ? "met" : "NOT met");
    w.close();
    return 0;
}
