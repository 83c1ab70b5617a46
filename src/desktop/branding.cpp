/*
 * Builds the application icon from the logo file in whatever directory asset_directory() currently
 * returns.
 */
#include "desktop/branding.h"

#include <QString>

#include "desktop/icons.h"

namespace merovane {

std::filesystem::path icon_path() {
    return asset_directory() / ICON_FILE;
}

QIcon app_icon() {
    return QIcon(QString::fromStdU16String(icon_path().u16string()));
}

}  // namespace merovane
