// The command-line importer: every finished Darida recording of the one USB device into ordinary PC folders,
// each verified against the device, with totals at the end. Never deletes anything on the device and never
// talks to the service.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clip_import.h"

namespace merovane {

struct ImportSummary {
    std::filesystem::path output;
    int imported = 0;
    int existing = 0;
    int incomplete = 0;
    int failed = 0;
};

struct ImportOptions {
    std::optional<std::filesystem::path> output;  // absent: default_output()
    std::optional<std::filesystem::path> adb_path;
    std::optional<std::string> package;
    std::optional<std::string> clip;
    std::string site_id = "local";
};

ImportSummary import_recordings(const ImportOptions& options, const LogSink& log = {},
                                const CancelEvent* cancel_event = nullptr, const ClipSink& on_clip = {});

// Opens a folder in the system's file browser; raises ImportFailure when the opener fails.
void open_folder(const std::filesystem::path& directory);

// `--cli` mode: `args` are the arguments after "--cli"; returns the exit status (0, 1, 2 or 130).
int cli_main(const std::vector<std::string>& args);

}  // namespace merovane
