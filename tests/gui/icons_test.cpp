/*
 * Exercises the icon loader, which turns a named SVG from the asset directory's lucide folder into
 * a QIcon of a given colour and size. Most tests work on a temporary copy of one shipped icon, so
 * they can delete or break files and tell a cached result from a fresh read: with the file gone,
 * only a cached icon can still be returned. The asset directory is set globally, so it is pointed
 * at the temporary folder again before each test.
 */
#include <QtTest>

#include <filesystem>
#include <fstream>

#include "desktop/icons.h"
#include "support/temp_dir.h"

namespace merovane {

namespace fs = std::filesystem;

class IconsTest : public QObject {
    Q_OBJECT
    testing::TempDir dir;

    void write(const std::string& name, const std::string& svg) {
        fs::create_directories(dir.path() / "lucide");
        std::ofstream(dir.path() / "lucide" / (name + ".svg")) << svg;
    }

  private slots:
    // Qt Test calls this before every test function, which undoes deleted or added files and the
    // switch to the shipped assets made by the last test.
    void init() {
        fs::remove_all(dir.path() / "lucide");
        fs::create_directories(dir.path() / "lucide");
        fs::copy_file(fs::path(MEROVANE_ASSET_DIR) / "lucide" / "play.svg",
                      dir.path() / "lucide" / "play.svg");
        set_asset_directory(dir.path());
    }

    void play_in_white_is_a_sharp_white_pixmap() {
        // 18 logical pixels at a ratio of 2.0 must give 36 real ones, not an 18-pixel image scaled
        // up.
        const QPixmap pixmap = icon("play", "#ffffff", 18).pixmap(QSize(18, 18), 2.0);
        QCOMPARE(pixmap.size(), QSize(36, 36));
        QCOMPARE(pixmap.devicePixelRatio(), 2.0);
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Antialiased edge pixels are skipped because their colour may be rounded; only
                // solid ones must match exactly.
                if (c.alpha() < 255) continue;
                ++opaque;
                QCOMPARE(c.rgb(), QColor("#ffffff").rgb());
            }
        }
        // Without this count, a blank pixmap would pass the loop above unchecked.
        QVERIFY(opaque > 20);
    }

    void same_arguments_come_from_the_cache() {
        const QIcon first = icon("play", "#202020", 14);
        fs::remove(dir.path() / "lucide" / "play.svg");  // a second read would now fail
        const QIcon second = icon("play", "#202020", 14);
        QCOMPARE(second.cacheKey(), first.cacheKey());
        // A new size misses the cache and has to read the file, which proves the file was really
        // gone when the second icon was served.
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, icon("play", "#202020", 15));
    }

    void least_recently_used_entry_goes_first() {
        icon("play", "#000000", 1);
        // Sizes 2 to 64 are 63 entries, which with the black one make exactly 64, so nothing from
        // this test has been evicted yet.
        for (int size = 2; size <= 64; ++size) icon("play", "#ffffff", size);
        icon("play", "#000000", 1);   // used again: now the most recent
        icon("play", "#ffffff", 65);  // 65 combinations: the oldest unused one (size 2) goes
        QCOMPARE(icon_cache_entries(), std::size_t{64});
        fs::remove(dir.path() / "lucide" / "play.svg");
        // With the file deleted, these two calls succeed only if their entries survived; the
        // evicted size 2 must throw.
        icon("play", "#000000", 1);
        icon("play", "#ffffff", 3);
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, icon("play", "#ffffff", 2));
    }

    void svg_without_current_color_keeps_its_own_colours() {
        write("square",
              "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 4 4'>"
              "<rect width='4' height='4' fill='#ff0000'/></svg>");
        // The image is 16 pixels wide, so (8, 8) is its middle. The requested green must not show,
        // as the drawing has no currentColor to replace.
        const QImage image = icon("square", "#00ff00", 8).pixmap(QSize(8, 8), 2.0).toImage();
        QCOMPARE(image.pixelColor(8, 8).rgb(), QColor("#ff0000").rgb());
    }

    void missing_and_invalid_assets() {
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, icon("no-such-icon"));
        // This file exists but does not parse, so it takes a different path from the missing one.
        // filesystem_error is also a runtime_error, so the exact message is what tells the two
        // apart.
        write("broken", "<svg");
        try {
            icon("broken");
            QFAIL("no error");
        } catch (const std::runtime_error& error) {
            QCOMPARE(QString(error.what()), QString("Invalid icon asset: broken"));
        }
    }

    void shipped_assets_cover_every_control() {
        set_asset_directory(MEROVANE_ASSET_DIR);
        for (const char* name : {"play", "pause", "refresh-cw", "arrow-up", "arrow-down", "trash",
                                 "chevron-down", "log-out", "circle-check", "loader-circle", "circle-x"}) {
            QVERIFY2(!icon(name, "#27613f", 16).isNull(), name);
        }
        // file_size throws for a missing file, so an absent licence fails the test as well as an
        // empty one.
        QVERIFY(fs::file_size(fs::path(MEROVANE_ASSET_DIR) / "lucide" / "LICENSE") > 0);
        const QImage logo(QString(MEROVANE_ASSET_DIR) + "/merovane.png");
        QCOMPARE(logo.size(), QSize(1024, 1024));
    }
};

}  // namespace merovane

QTEST_MAIN(merovane::IconsTest)
#include "icons_test.moc"
