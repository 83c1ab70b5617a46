// E2 deletion benchmark: one recording with 2 GiB of video (two 1 GiB camera files) on an emulated E2 behind
// the emulated ADB server, deleted after upload by the program against a Drive record of the same bytes. The
// device hashes every file on the card three times on this road (two readings for the comparison, one inside
// each removal command); the reference, measured side by side, is `sha256sum` of the same fourteen files run
// on the same device through the same adb client. Prints the wall time, the device's own hashing time, the
// program's overhead (wall minus three reference hashings) and the number of device commands.
//
// usage: bench_e2_delete [--video-mib N]   (needs port 5037 free; run it in a private network namespace)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/adb.h"
#include "e2/deletion.h"
#include "e2/deletion_requests.h"
#include "e2/e2_recording.h"
#include "e2/usb_recording.h"
#include "support/adb_emulator.h"
#include "support/temp_dir.h"

namespace {

using namespace merovane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts every device command (shell and pull) passing through.
class CountingBridge : public AdbBridge {
  public:
    explicit CountingBridge(Adb& inner) : inner_(inner) {}
    std::string run(const std::vector<std::string>& arguments, std::chrono::seconds timeout) override {
        ++commands;
        return inner_.run(arguments, timeout);
    }
    const CancelEvent* cancel_event() const override { return inner_.cancel_event(); }
    void set_cancel_event(const CancelEvent* event) override { inner_.set_cancel_event(event); }
    int commands = 0;

  private:
    Adb& inner_;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `sha256sum` of the fourteen files on the device, through the real client: the device's own hashing cost.
double reference_hash(Adb& adb) {
    std::string command = "sha256sum";
    for (auto file : e2::NATIVE_FILES) command += " /customer/sd/20240501_093015/" + std::string(file);
    const auto start = Clock::now();
    adb.shell(command, CHECKSUM_TIMEOUT);
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t video_mib = 1024;  // per camera: 2 GiB of video in all
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--video-mib") == 0) video_mib = std::stoll(argv[i + 1]) / 2;
    }
    testing::TempDir temp;
    testing::AdbEmulator emulator(temp.path() / "emulator");
    emulator.call("plug", {{"kind", "e2"}, {"serial", "E2BENCH1"}});
    const auto reply = emulator.call(
        "add_e2_recording",
        {{"device", "E2BENCH1"},
         {"sizes",
          {{"Camera0/video.mp4", video_mib * 1024 * 1024}, {"Camera1/video.mp4", video_mib * 1024 * 1024}}}});
    Adb adb(find_adb(fs::path("/usr/bin/adb")));
    adb.connect();
    const std::string name = "20240501_093015";
    const auto identity = e2::describe(adb, name, "site_bench");
    DriveRecording saved{identity->unit_id, "folder", identity->unit_id, Json::object(), ""};
    std::int64_t total = 0;
    for (const auto& [file, entry] : reply["files"].items()) {
        saved.files[file] = {{"size", entry["size"]}, {"sha256", entry["sha256"]}};
        total += entry["size"].get<std::int64_t>();
    }
    saved.files["metadata.json"] = {{"size", 1}, {"sha256", std::string(64, '0')}};

    const double before = reference_hash(adb);  // also warms the page cache for both sides
    const double reference = (before + reference_hash(adb)) / 2;
    CountingBridge counting(adb);
    const auto start = Clock::now();
    e2::delete_uploaded_recording(counting, name, identity->unit_id, "site_bench",
                                  [&](const std::string&) { return std::optional(saved); });
    const double wall = seconds_since(start);
    const double device_hashing = 3 * reference;

    std::printf("recording: %.2f GiB on the card (%.0f MiB of video)\n", total / 1073741824.0,
                2.0 * video_mib);
    std::printf("delete_uploaded_recording wall time: %.2f s\n", wall);
    std::printf("device sha256sum of the same files (reference, mean of 2): %.2f s, x3 passes = %.2f s\n",
                reference, device_hashing);
    std::printf(
        "program overhead (wall - 3 x reference): %.2f s (%.1f%% of wall); ratio wall / (3 x reference): "
        "%.3f\n",
        wall - device_hashing, 100.0 * (wall - device_hashing) / wall, wall / device_hashing);
    std::printf("device commands issued: %d\n", counting.commands);
    return 0;
}
