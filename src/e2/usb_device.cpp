#include "e2/usb_device.h"

#include <algorithm>
#include <cstdio>

#include "core/iso_time.h"
#include "core/shell_quote.h"
#include "core/text.h"
#include "e2/e2_recording.h"

namespace merovane::e2 {

namespace {

using namespace std::chrono_literals;

constexpr const char* PROBE_COMMAND =
    "if [ -r /customer/sample_code/bin/sxr/prog_sxrservice ] && [ -d /customer/sd ]; then printf "
    "MEROVANE_E2; fi";
constexpr const char* PROBE_ANSWER = "MEROVANE_E2";
constexpr const char* CLOCK_SET_MARKER = "MEROVANE_CLOCK_SET";
constexpr const char* CLOCK_READ_COMMAND = "date -u +%s";
constexpr const char* MOUNT_COMMAND = "mount | grep ' on /customer/sd ' || true";
constexpr const char* KERNEL_COMMAND =
    "dmesg | grep -i -E 'FAT-fs \\(mmcblk0p1\\):|Buffer I/O error|end_request: I/O error|mmc0:.*error' "
    "| tail -20 || true";
constexpr const char* MARKER_COMMAND = "cat /tmp/e2-previous-shutdown.txt 2>/dev/null || true";
constexpr auto HEALTH_TIMEOUT = 10s;

constexpr const char* UNKNOWN_MESSAGE =
    "SDカードの状態を確認できません。録画はコピーできますが、端末からは削除しません。";
constexpr const char* UNAVAILABLE_MESSAGE =
    "SDカードが読み書き可能な状態ではありません。カードをMacで確認してください。";
constexpr const char* IO_ERROR_MESSAGE =
    "SDカードとの読み書きでエラーが検出されました。原本を保持し、カードをMacで確認してください。";
constexpr const char* UNCLEAN_MARKER_MESSAGE =
    "前回の電源終了は確認できませんでした。現在のSDカードと録画データを照合して処理します。";
constexpr const char* CLEAN_CONFIRMED_MESSAGE = "E2の前回の安全停止を確認済みです。";
constexpr const char* UNCLEAN_VOLUME_MESSAGE =
    "前回のSDカード終了は確認できませんでした。現在のSDカードと録画データを照合して処理します。";
constexpr const char* OK_MESSAGE = "SDカードは正常にマウントされています。";

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lowered;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string clock_set_command(std::string_view utc_time) {
    return "date -u -s " + shell_quote(std::string(utc_time)) +
           " >/dev/null && TZ=UTC0 hwclock -w -u && sync && echo " + CLOCK_SET_MARKER;
}

bool probe(AdbBridge& adb) {
    try {
        return adb.shell(PROBE_COMMAND, 5s) == PROBE_ANSWER;
    } catch (const std::exception&) {
        return false;
    }
}

void sync_clock(AdbBridge& adb, std::optional<std::chrono::system_clock::time_point> pc_time) {
    const auto now = pc_time.value_or(std::chrono::system_clock::now());
    const std::int64_t written = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto parts = iso_time::utc_parts(written * 1'000'000);
    if (!parts) throw std::invalid_argument("sync_clock: the PC time is outside the calendar");
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", parts->year, parts->month, parts->day,
                  parts->hour, parts->minute, parts->second);
    // An adbd without shell_v2 loses the exit status, so only the marker tells that every step succeeded.
    if (adb.shell(clock_set_command(stamp), 30s) != CLOCK_SET_MARKER)
        throw ImportFailure(COMMUNICATION_MESSAGE);
    const auto device = detail::read_integer(adb.shell(CLOCK_READ_COMMAND, 5s));
    if (!device) throw ImportFailure(CLOCK_UNREADABLE_MESSAGE);
    if (*device > written + CLOCK_TOLERANCE_SECONDS || *device < written - CLOCK_TOLERANCE_SECONDS) {
        throw ImportFailure(CLOCK_OFF_MESSAGE);
    }
}

StorageHealth storage_health(AdbBridge& adb) {
    std::string mount, kernel, marker;
    try {
        mount = adb.shell(MOUNT_COMMAND, HEALTH_TIMEOUT);
        kernel = adb.shell(KERNEL_COMMAND, HEALTH_TIMEOUT);
        marker = std::string(text::trim(adb.shell(MARKER_COMMAND, HEALTH_TIMEOUT)));
    } catch (const std::exception&) {
        return StorageHealth{"unknown", UNKNOWN_MESSAGE, {}};
    }
    std::vector<std::string> details;
    for (const auto& line : text::split_lines(kernel)) {
        const auto kept = text::trim(line);
        if (!kept.empty()) details.emplace_back(kept);
    }
    if (marker == "clean" || marker == "unclean") details.push_back("previous_shutdown=" + marker);

    const std::string lowered = ascii_lower(kernel);
    auto result = [&details](const char* code, const char* message) {
        return StorageHealth{code, message, details};
    };
    if (!contains(mount, " on /customer/sd ") || !contains(mount, " type vfat ") ||
        !contains(mount, "(rw,")) {
        return result("unavailable", UNAVAILABLE_MESSAGE);
    }
    if (contains(lowered, "i/o error") || (contains(lowered, "mmc0:") && contains(lowered, "error"))) {
        return result("io-error", IO_ERROR_MESSAGE);
    }
    if (marker == "unclean") return result("unclean", UNCLEAN_MARKER_MESSAGE);
    if (contains(lowered, "volume was not properly unmounted")) {
        return marker == "clean" ? result("ok", CLEAN_CONFIRMED_MESSAGE)
                                 : result("unclean", UNCLEAN_VOLUME_MESSAGE);
    }
    return result("ok", OK_MESSAGE);
}

}  // namespace merovane::e2
