// Rebuilds the window's recording list of N recordings (default 2,000: library rows with a few problem and
// in-progress rows among them) and paints one screen of cards, against a reference measured in the same run:
// a plain list widget filled with the same two-line texts and painted by Qt's default delegate. Prints the
// best of ten runs of each and their ratios. Goals on this machine: a rebuild under 50 ms, a repaint under 16
// ms. Run with QT_QPA_PLATFORM=offscreen (set here when unset).
#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "desktop/icons.h"
#include "desktop/import_window.h"

using namespace merovane;

namespace {

double best_ms(int runs, const std::function<void()>& work) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(
            best,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void paint(QWidget* viewport) {
    QImage image(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    viewport->render(&image);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    set_asset_directory(argc > 2 ? argv[2] : MEROVANE_ASSET_DIR);

    WindowOptions options;
    options.profile_path = "/nonexistent/merovane-bench/site.json";
    options.data_root = "/nonexistent/merovane-bench/data";
    ImportWindow window(std::move(options));
    window.profile = SiteProfile{"site", "工場", "https://service.invalid"};
    window.drive_synced = true;
    for (int i = 0; i < count; ++i) {
        char unit[64], created[32], name[64];
        std::snprintf(unit, sizeof unit, "unit_site_%06d", i);
        std::snprintf(created, sizeof created, "2026/%02d/%02d %02d:%02d:00", 1 + i % 12, 1 + i % 28, i % 24,
                      i % 60);
        std::snprintf(name, sizeof name, "rec-2026%02d%02dT%02d%02d00.%06dZ", 1 + i % 12, 1 + i % 28, i % 24,
                      i % 60, i);
        ClipProgress progress;
        progress.name = name;
        progress.state = i % 50 == 7   ? ClipState::importing
                         : i % 40 == 3 ? ClipState::incomplete
                                       : ClipState::ready;
        window.progress_states.set(progress);
        if (progress.state != ClipState::ready) continue;
        Recording record;
        record.unit_id = unit;
        record.path = std::string("/lib/") + unit;
        record.created_text = created;
        record.sort_key = created;
        record.duration_text = "0:03:12";
        window.all_records.push_back(record);
        window.recording_names[unit] = name;
    }
    std::sort(window.all_records.begin(), window.all_records.end(),
              [](const Recording& a, const Recording& b) { return a.sort_key < b.sort_key; });
    window.show();
    QApplication::processEvents();

    const double rebuild = best_ms(10, [&] { window.refresh_recordings(false); });
    window.recording_list->setCurrentRow(3);
    QApplication::processEvents();
    QWidget* viewport = window.recording_list->viewport();
    const double repaint = best_ms(10, [&] { paint(viewport); });

    // Reference: a plain list widget with the same texts, default delegate, same viewport size.
    QListWidget plain;
    plain.resize(window.recording_list->size());
    plain.setUniformItemSizes(true);
    const std::vector<ListRow> rows = compose_rows(window.list_sources(), std::tm{});
    const double plain_fill = best_ms(10, [&] {
        plain.clear();
        for (const ListRow& row : rows) plain.addItem(QString::fromStdString(row.title + "\n" + row.detail));
    });
    plain.show();
    QApplication::processEvents();
    const double plain_paint = best_ms(10, [&] { paint(plain.viewport()); });

    std::printf("rows: %d, visible viewport %dx%d\n", window.recording_list->count(), viewport->width(),
                viewport->height());
    std::printf(
        "rebuild (compose + fill + selection): %.2f ms   reference plain fill: %.2f ms   ratio %.2f\n",
        rebuild, plain_fill, rebuild / plain_fill);
    std::printf(
        "repaint one screen of cards:          %.2f ms   reference plain paint: %.2f ms   ratio %.2f\n",
        repaint, plain_paint, repaint / plain_paint);
    std::printf("goals: rebuild < 50 ms (%s), repaint < 16 ms (%s)\n", rebuild < 50 ? "met" : "missed",
                repaint < 16 ? "met" : "missed");
    return 0;
}
