// The library folder an import writes to and the private staging root beside it, where recordings are copied
// and verified before one rename publishes them. Both are prepared the same way for every importer.
#pragma once

#include <filesystem>
#include <utility>

namespace merovane {

inline constexpr const char* OUTPUT_MESSAGE =
    "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。";

// Expands "~", makes the path absolute, refuses it when it or any ancestor is a link, makes it canonical and
// creates it with its parents; then creates the sibling staging root "." + name + "-importing" owner-only.
// Returns {library folder, staging root}. Raises ImportFailure with OUTPUT_MESSAGE (system errors included)
// or, when the staging root would sit on another file system than the library folder, the cross-device
// message: publishing is one rename, which cannot cross file systems.
std::pair<std::filesystem::path, std::filesystem::path> output_directory(const std::filesystem::path& output);

}  // namespace merovane
