/*
 * Renders named SVG assets into coloured icons and keeps recent results, so a repeated request
 * skips the file read and the drawing. A request tries the cache first; on a miss the SVG is read,
 * recoloured, rasterised and stored. The cache and the directory override are process-wide
 * statics, and changing the directory empties the cache because its keys don't contain the path.
 */
#include "desktop/icons.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace merovane {

namespace {

using Key = std::tuple<QString, QString, int>;

// A small LRU: the list keeps use order (front = most recent), the map finds an entry's list position.
struct IconCache {
    std::list<std::pair<Key, QIcon>> order;
    std::map<Key, std::list<std::pair<Key, QIcon>>::iterator> index;

    std::optional<QIcon> find(const Key& key) {
        auto it = index.find(key);
        if (it == index.end()) return std::nullopt;
        // splice relinks the node without copying it, so the iterator held in index stays valid.
        order.splice(order.begin(), order, it->second);
        return it->second->second;
    }
    // Expects a key that find has just missed, since index holds one list position per key.
    void put(const Key& key, const QIcon& value) {
        order.emplace_front(key, value);
        index[key] = order.begin();
        // Checked after each insertion, so the list exceeds the limit by at most one and a single
        // eviction is enough.
        if (order.size() > ICON_CACHE_SIZE) {
            index.erase(order.back().first);
            order.pop_back();
        }
    }
    void clear() {
        order.clear();
        index.clear();
    }
};

IconCache& cache() {
    static IconCache instance;
    return instance;
}

std::optional<std::filesystem::path>& asset_override() {
    static std::optional<std::filesystem::path> directory;
    return directory;
}

QByteArray read_asset(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::filesystem::filesystem_error("cannot read icon asset", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QIcon draw_icon(const QString& name, const QString& color, int size) {
    QByteArray svg = read_asset(asset_directory() / "lucide" / (name.toStdString() + ".svg"));
    // Replaced in the SVG bytes before parsing, so the colour must be text that SVG accepts, such
    // as #ffffff.
    svg.replace("currentColor", color.toLatin1());
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) throw std::runtime_error("Invalid icon asset: " + name.toStdString());
    // Twice the logical size: 16 gives 32 x 32 pixels, which the ratio of 2 set below shows as 16
    // again.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    // Painting must end before the pixmap is altered and copied into the icon.
    painter.end();
    pixmap.setDevicePixelRatio(2);
    return QIcon(pixmap);
}

}  // namespace

std::filesystem::path asset_directory() {
    if (asset_override()) return *asset_override();
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdU16String()) / "assets";
}

void set_asset_directory(const std::filesystem::path& directory) {
    asset_override() = directory;
    cache().clear();
}

QIcon icon(const QString& name, const QString& color, int size) {
    const Key key{name, color, size};
    if (auto hit = cache().find(key)) return *hit;
    QIcon drawn = draw_icon(name, color, size);
    cache().put(key, drawn);
    return drawn;
}

std::size_t icon_cache_entries() {
    return cache().order.size();
}

}  // namespace merovane
