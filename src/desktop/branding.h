// The application's identity: its name and the logo shipped in the assets beside the program.
#pragma once

#include <QIcon>

#include <filesystem>

namespace merovane {

inline constexpr const char* APP_NAME = "Merovane Importer";
// The logo, relative to the asset directory: a 1024 x 1024 image whose SHA-256 the build records beside it
// ("merovane.png.sha256") for the runtime check.
inline constexpr const char* ICON_FILE = "merovane.png";
inline constexpr int ICON_EDGE = 1024;

// asset_directory()/merovane.png.
std::filesystem::path icon_path();
QIcon app_icon();

}  // namespace merovane
