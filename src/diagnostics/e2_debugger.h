// `--e2-debug`: the field debugger a technician runs against one Tobi E2 over USB. It records the device's
// state (SD card, start-up files, processes, every recording's tree, calibration consistency, unfinished
// deletions) in a JSON report and, with `--exercise`, proves on that very device that an interrupted
// transfer and an interrupted deletion are handled safely, using only test recordings it made itself and a
// read-only copy of the smallest real recording. Real recordings are never changed, and nothing of the
// tool is left on the card or the PC.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adb.h"
#include "diagnostics/e2_debugger_report.h"

namespace merovane::diagnostics {

inline constexpr std::array<std::string_view, 3> CALIBRATION_FILES = {
    "Camera0/camera_params.json", "Camera1/camera_params.json", "Sensors/imu_calibration.json"};

inline constexpr const char* NOT_E2_MESSAGE = "USB接続された端末はTobi E2として確認できません。";

// The pinned bridge of the one E2 and the serial it reported.
struct Connection {
    std::unique_ptr<Adb> adb;
    std::string serial;
};

// Connects and probes, once a second until `wait_seconds` (negative counts as 0) have passed. A missing ADB
// client ends at once; otherwise the last failure (NOT_E2_MESSAGE for another device) is raised at the end.
Connection connect(const std::optional<std::filesystem::path>& adb_path, int wait_seconds);

// A new report of the seven inspection checks, in order.
Report inspect_device(AdbBridge& adb, const std::string& serial, const ProgressSink& progress = {});

// Adds "real-recording-transfer": an interrupted, a repeated and a duplicate import of the smallest complete
// real recording into a temporary folder, with the device copy proven unchanged. Writes nothing to the
// device.
void exercise_read_only_transfer(AdbBridge& adb, Report& report, const ProgressSink& progress = {});

// Adds the guarded fault exercises on the debugger's own test recordings, or one "blocked" check when the
// card is not safe to delete from or holds unfinished deletions of real recordings. Leftovers of an earlier
// cut run are cleaned up first. Raises ImportFailure when a test recording cannot be put in place.
void exercise_faults(AdbBridge& adb, Report& report, const ProgressSink& progress = {});

// The whole mode: `args` are the arguments after "--e2-debug"; gives the exit status.
int e2_debug_main(const std::vector<std::string>& args);

}  // namespace merovane::diagnostics
