// Control icons drawn from the shipped Lucide SVG files in the colour and size each control asks for, as 2x
// pixmaps so they stay sharp on high-density screens. Results are cached (64 combinations, least recently
// used dropped first), so each control's icon is drawn once per run. User-interface thread only.
#pragma once

#include <QIcon>
#include <QString>

#include <cstddef>
#include <filesystem>

namespace merovane {

inline constexpr const char* DEFAULT_ICON_COLOR = "#202020";
inline constexpr int DEFAULT_ICON_SIZE = 24;
inline constexpr std::size_t ICON_CACHE_SIZE = 64;

// The "assets" directory beside the program (the folder of the running executable), unless a test set
// another.
std::filesystem::path asset_directory();
// Points asset lookups at another folder and empties the icon cache (tests and tools only).
void set_asset_directory(const std::filesystem::path& directory);

// The Lucide icon `name` ("{name}.svg" in assets/lucide) with every "currentColor" replaced by `color`, drawn
// at `size` logical pixels (2x pixels, device pixel ratio 2). A missing file raises
// std::filesystem::filesystem_error; an SVG that does not parse raises std::runtime_error
// "Invalid icon asset: {name}". Both are faults of the build, not of the user.
QIcon icon(const QString& name, const QString& color = DEFAULT_ICON_COLOR, int size = DEFAULT_ICON_SIZE);

std::size_t icon_cache_entries();

}  // namespace merovane
