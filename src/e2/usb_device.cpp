/*
 * Sends shell commands to the device and judges it by the text they print. Each reply must have
 * the expected form before a value is taken from it: the probe compares the whole output, the
 * clock setting needs its marker first and one number after it, and the card's reading needs its
 * section lines in order. The functions keep no state between calls, so they can run in any order.
 * A failed clock setting raises an exception, while the other two checks turn failures into an
 * ordinary result.
 */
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

// Both paths must exist, or nothing is printed. printf adds no newline, so the output can be
// compared whole with PROBE_ANSWER.
constexpr const char* PROBE_COMMAND =
    "if [ -r /customer/sample_code/bin/sxr/prog_sxrservice ] && [ -d /customer/sd ]; then printf "
    "MEROVANE_E2; fi";
constexpr const char* PROBE_ANSWER = "MEROVANE_E2";
constexpr const char* CLOCK_SET_MARKER = "MEROVANE_CLOCK_SET";
constexpr const char* CLOCK_READ_COMMAND = "date -u +%s";
// The three readings of the card's state in one command, each section opened by its marker and the whole
// closed by ":end": the mount line and the kernel lines are filtered by grep, so no marker line can come from
// them, and the shutdown marker file's text runs last, up to the final line.
constexpr const char* HEALTH_COMMAND =
    "echo :mount; mount | grep ' on /customer/sd ' || true; echo :kernel; dmesg | grep -i -E 'FAT-fs "
    "\\(mmcblk0p1\\):|Buffer I/O error|end_request: I/O error|mmc0:.*error' | tail -20 || true; echo "
    ":marker; "
    "cat /tmp/e2-previous-shutdown.txt 2>/dev/null || true; echo :end";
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

// Changes only A to Z, so the result does not depend on the locale and the bytes of non-ASCII text
// pass through untouched.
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

// Joined by &&, so a failed step suppresses the marker and the reading. The output of date -s is
// discarded to keep the marker on the first line. Quoting keeps the space between day and time
// inside one argument.
std::string clock_set_command(std::string_view utc_time) {
    return "date -u -s " + shell_quote(std::string(utc_time)) +
           " >/dev/null && TZ=UTC0 hwclock -w -u && sync && echo " + CLOCK_SET_MARKER + " && " +
           CLOCK_READ_COMMAND;
}

std::string storage_health_command() {
    return HEALTH_COMMAND;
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
    // Whole seconds, rounded down: 1000.7 becomes 1000. The stamp sent and the later comparison
    // both come from this one number, so rounding cannot make them disagree.
    const std::int64_t written = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto parts = iso_time::utc_parts(written * 1'000'000);
    if (!parts) throw std::invalid_argument("sync_clock: the PC time is outside the calendar");
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", parts->year, parts->month, parts->day,
                  parts->hour, parts->minute, parts->second);
    // An adbd without shell_v2 loses the exit status, so only the marker tells that every step succeeded;
    // the clock is read back in the same command, right after it was set.
    const auto lines = text::split_lines(adb.shell(clock_set_command(stamp), 30s));
    if (lines.empty() || lines.front() != CLOCK_SET_MARKER) throw ImportFailure(COMMUNICATION_MESSAGE);
    // Exactly two lines are accepted, the marker and the seconds; an extra or absent line counts
    // as an unreadable clock.
    const auto device = lines.size() == 2 ? detail::read_integer(lines[1]) : std::nullopt;
    if (!device) throw ImportFailure(CLOCK_UNREADABLE_MESSAGE);
    // The limits are inclusive: with 1000 written, 990 to 1010 pass and 1011 fails. The PC time
    // was taken before the command was sent, so a delay before the device sets its clock is not
    // corrected here.
    if (*device > written + CLOCK_TOLERANCE_SECONDS || *device < written - CLOCK_TOLERANCE_SECONDS) {
        throw ImportFailure(CLOCK_OFF_MESSAGE);
    }
}

StorageHealth storage_health(AdbBridge& adb) {
    std::string mount, kernel, marker;
    try {
        const auto lines = text::split_lines(adb.shell(HEALTH_COMMAND, HEALTH_TIMEOUT));
        const auto kernel_at = std::find(lines.begin(), lines.end(), ":kernel");
        // The search starts at ":kernel", so the sections must come in order. If ":kernel" is
        // absent this is also the end, and the single test of marker_at below covers both.
        const auto marker_at = std::find(kernel_at, lines.end(), ":marker");
        // A reading cut short or out of shape says nothing about the card.
        if (lines.empty() || lines.front() != ":mount" || lines.back() != ":end" || marker_at == lines.end())
            return StorageHealth{"unknown", UNKNOWN_MESSAGE, {}};
        const auto joined = [](auto from, auto to) {
            std::string text;
            for (auto line = from; line != to; ++line) text += *line + "\n";
            return text;
        };
        mount = joined(lines.begin() + 1, kernel_at);
        kernel = joined(kernel_at + 1, marker_at);
        // Stops before the closing ":end". Marker text without a final newline would run into
        // ":end" and has already been answered as unknown.
        marker = std::string(text::trim(joined(marker_at + 1, lines.end() - 1)));
    } catch (const std::exception&) {
        return StorageHealth{"unknown", UNKNOWN_MESSAGE, {}};
    }
    std::vector<std::string> details;
    for (const auto& line : text::split_lines(kernel)) {
        const auto kept = text::trim(line);
        if (!kept.empty()) details.emplace_back(kept);
    }
    // Other marker text is left out of the details and treated below like an absent marker.
    if (marker == "clean" || marker == "unclean") details.push_back("previous_shutdown=" + marker);

    const std::string lowered = ascii_lower(kernel);
    auto result = [&details](const char* code, const char* message) {
        return StorageHealth{code, message, details};
    };
    // Tested first, so a card that is not mounted read-write is "unavailable" even when I/O errors
    // were logged too. A line such as "/dev/mmcblk0p1 on /customer/sd type vfat (rw,relatime)"
    // passes; "(ro,relatime)" does not.
    if (!contains(mount, " on /customer/sd ") || !contains(mount, " type vfat ") ||
        !contains(mount, "(rw,")) {
        return result("unavailable", UNAVAILABLE_MESSAGE);
    }
    // Matches the lowered text because the device's grep ignores case. A "FAT-fs (mmcblk0p1):"
    // line does not contain "mmc0:", so a FAT message alone does not meet the second condition.
    if (contains(lowered, "i/o error") || (contains(lowered, "mmc0:") && contains(lowered, "error"))) {
        return result("io-error", IO_ERROR_MESSAGE);
    }
    // I/O errors outrank this marker, and the marker outranks the kernel log: "unclean" holds even
    // without a kernel warning.
    if (marker == "unclean") return result("unclean", UNCLEAN_MARKER_MESSAGE);
    // A "clean" marker overrides the kernel's warning. With no marker or an unrecognised one, the
    // warning decides and gives "unclean".
    if (contains(lowered, "volume was not properly unmounted")) {
        return marker == "clean" ? result("ok", CLEAN_CONFIRMED_MESSAGE)
                                 : result("unclean", UNCLEAN_VOLUME_MESSAGE);
    }
    return result("ok", OK_MESSAGE);
}

}  // namespace merovane::e2
