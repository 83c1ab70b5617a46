// Recovery of damaged E2 recordings for diagnosis, and their later discard from the card. Every native file
// still present is pulled to the recording's problem folder, verified against the SHA-256 the device computed
// before the copy, and described in diagnostic.json; the device copy is never changed by a recovery. A
// discard deletes the device copy through the verified deletion only when the report shows a complete
// recovery without foreign entries and the recovered copies still match the device exactly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/adb.h"
#include "core/json_text.h"
#include "e2/usb_device.h"
#include "e2/usb_recording.h"

namespace merovane::e2 {

inline constexpr const char* PROBLEM_SPACE_MESSAGE =
    "診断用コピーを保存する空き容量が足りません。PCの空き容量を増やしてください。";
inline constexpr const char* PULLED_MISMATCH_MESSAGE =
    "E2から回収したファイルを照合できません。USBをつなぎ直してください。";
inline constexpr const char* RECOVERY_CHANGED_MESSAGE =
    "回収中にE2上の録画が変わりました。次の接続で再確認します。";
inline constexpr const char* REPORT_UNUSABLE_MESSAGE =
    "診断用コピーを確認できないため、E2上の録画を保持しました。";
inline constexpr const char* CHANGED_SINCE_DIAGNOSIS_MESSAGE =
    "E2上の録画が診断時から変わったため、削除を中止しました。";
inline constexpr const char* COPY_DIFFERS_MESSAGE =
    "診断用コピーとE2上の録画が一致しないため、削除を中止しました。";
inline constexpr const char* PROBLEM_CHANGED_MESSAGE =
    "確認中にE2上の録画が変わったため、削除を中止しました。";

struct ProblemRecovery {
    std::filesystem::path folder;
    Json report;  // the content of diagnostic.json
};

// Copies the present files of `inspection` into the problem folder under `base` (the per-user diagnostic
// root by default) and writes the report: "recovered-partial", "manual-review-required", or
// "recovery-interrupted" with the message of whatever stopped the copy (a cancellation included). Raises
// ImportFailure only when the folder or the report cannot be used safely; operating-system errors of making
// the folder or writing the report pass through.
ProblemRecovery recover_problem_recording(AdbBridge& adb, const RecordingInspection& inspection,
                                          std::string_view device_serial, std::string_view site_id,
                                          const StorageHealth& health,
                                          const std::optional<std::filesystem::path>& base = std::nullopt);

// Deletes the device copy of a recovered recording (kind "reject"); gives "deleted". The problem folder
// stays.
std::string discard_recovered_problem(AdbBridge& adb, std::string_view name,
                                      const std::filesystem::path& problem_folder);

}  // namespace merovane::e2
