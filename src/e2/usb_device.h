// A Tobi E2 behind the pinned ADB connection: recognising it, setting its clock from the PC, and classifying
// its SD card. Only sync_clock changes the device (its clock); probe and storage_health never fail, they turn
// every failure into "not an E2" and "unknown". Each call uses one bridge, one command at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/adb.h"

namespace merovane::e2 {

// The E2's SD card; recording folders lie directly below it.
inline constexpr std::string_view ROOT = "/customer/sd";
inline constexpr int CLOCK_TOLERANCE_SECONDS = 10;

inline constexpr const char* CLOCK_UNREADABLE_MESSAGE =
    "E2の時計を確認できません。USBをつなぎ直してください。";
inline constexpr const char* CLOCK_OFF_MESSAGE =
    "E2の時計をPCの日時に合わせられません。USBをつなぎ直してください。";

// The SD card's state. `code` is one of "ok", "unclean", "io-error", "unavailable", "unknown"; `details`
// holds the kernel lines found and the previous-shutdown note.
struct StorageHealth {
    std::string code;
    std::string message;
    std::vector<std::string> details;

    // Deletion from the card is allowed only when it is mounted read-write without reported I/O errors.
    bool safe_to_delete() const { return code == "ok" || code == "unclean"; }
    bool operator==(const StorageHealth&) const = default;
};

// True only when the device answers the E2 probe; any failure (no connection included) gives false.
bool probe(AdbBridge& adb);

// "date -u -s '{utc_time}' >/dev/null && TZ=UTC0 hwclock -w -u && sync && echo MEROVANE_CLOCK_SET && date -u
// +%s": the clock setting, confirmed by its marker since an adbd without shell_v2 loses the exit status, and
// the clock read back right after it.
std::string clock_set_command(std::string_view utc_time);

// Sets the device's system and hardware clock to the PC time (now, or `pc_time`), whole seconds in UTC, then
// reads it back. Raises ImportFailure: CLOCK_UNREADABLE_MESSAGE, CLOCK_OFF_MESSAGE (more than
// CLOCK_TOLERANCE_SECONDS off either way), COMMUNICATION_MESSAGE when the setting printed no marker, or the
// bridge's own message.
void sync_clock(AdbBridge& adb, std::optional<std::chrono::system_clock::time_point> pc_time = std::nullopt);

// The one command storage_health runs: the mount line, the kernel lines and the previous-shutdown marker,
// each section opened by its marker line, the whole closed by ":end".
std::string storage_health_command();

// Classifies the SD card from the mount table, the kernel log and the previous-shutdown marker. Never fails.
StorageHealth storage_health(AdbBridge& adb);

}  // namespace merovane::e2
