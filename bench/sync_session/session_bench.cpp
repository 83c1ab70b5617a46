// Sync session benchmark: one session over emulated glasses holding N finished recordings (default 50 of
// 20 MiB of video each) behind the emulated ADB server, with the local service as Drive (holding none of
// them). The reference, measured in the same run through the same adb client, is what any verified copy
// must do: `adb pull` of each recording's four files plus the device's `sha256sum` of them. Prints the
// session's wall time against the reference (mean of a run before and after the session), the overhead in
// percent (goal: at most 15 %), and the device commands per recording.
//
// usage: bench_sync_session [--recordings N] [--video-mib M] [--trace]   (needs port 5037 free: private namespace)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/adb.h"
#include "core/recording.h"
#include "service/drive.h"
#include "support/adb_emulator.h"
#include "support/local_service.h"
#include "support/temp_dir.h"
#include "sync/sync_session.h"

namespace {

using namespace merovane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string ROOT = "/sdcard/Android/data/io.merovane.darida/files/recordings";

class CountingBridge : public AdbBridge {
  public:
    explicit CountingBridge(std::shared_ptr<AdbBridge> inner) : inner_(std::move(inner)) {}
    std::string run(const std::vector<std::string>& arguments, std::chrono::seconds timeout) override {
        ++commands;
        if (trace) {
            std::string line;
            for (const auto& argument : arguments) line += (line.empty() ? "" : " ") + argument.substr(0, 160);
            std::fprintf(stderr, "device command: %s\n", line.c_str());
        }
        return inner_->run(arguments, timeout);
    }
    const CancelEvent* cancel_event() const override { return inner_->cancel_event(); }
    void set_cancel_event(const CancelEvent* event) override { inner_->set_cancel_event(event); }
    std::vector<std::string> selector() const override { return inner_->selector(); }
    int commands = 0;
    bool trace = false;

  private:
    std::shared_ptr<AdbBridge> inner_;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Pull every file of every recording into a scratch folder and hash them on the device.
double reference(Adb& adb, const std::vector<std::string>& names, const fs::path& scratch) {
    const auto start = Clock::now();
    for (const auto& name : names) {
        fs::create_directories(scratch / name);
        std::string hash = "sha256sum";
        for (auto file : FILES) {
            adb.pull(ROOT + "/" + name + "/" + std::string(file), scratch / name / std::string(file));
            hash += " " + ROOT + "/" + name + "/" + std::string(file);
        }
        adb.shell(hash, CHECKSUM_TIMEOUT);
    }
    const double took = seconds_since(start);
    fs::remove_all(scratch);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    int recordings = 50;
    std::int64_t video_mib = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--recordings") == 0) recordings = std::stoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--video-mib") == 0) video_mib = std::stoll(argv[i + 1]);
    }
    bool trace = false;
    for (int i = 1; i < argc; ++i) trace = trace || std::strcmp(argv[i], "--trace") == 0;
    testing::TempDir temp;
    testing::AdbEmulator emulator(temp.path() / "emulator");
    testing::LocalService service;
    const std::string token = service.control("issue-token").at("token");
    emulator.call("plug", {{"kind", "darida"}, {"serial", "BENCH1"}, {"packages", {"io.merovane.darida"}}});
    std::vector<std::string> names;
    for (int i = 0; i < recordings; ++i) {
        const auto made = emulator.call("add_darida_recording",
                                        {{"device", "BENCH1"}, {"sizes", {{"rgb.mp4", video_mib * 1024 * 1024}}}});
        names.push_back(made["name"]);
    }
    Adb adb(find_adb(fs::path("/usr/bin/adb")));
    adb.connect();
    const double before = reference(adb, names, temp.path() / "scratch");

    std::shared_ptr<CountingBridge> counting;
    SyncOptions options;
    options.output = temp.path() / "library";
    options.adb_path = fs::path("/usr/bin/adb");
    const std::string origin = service.https_origin(), ca = service.ca_cert();
    options.drive_reader = [&](const std::set<std::string>& units) {
        MerovaneGateway gateway(origin, std::make_shared<HttpClient>(HttpClient::Options{ca}), token, "local");
        DriveUploader uploader(SiteProfile{"local", "ローカル", origin}, std::nullopt, gateway,
                               std::make_shared<HttpClient>(HttpClient::Options{ca}));
        auto held = uploader.current_recordings(std::vector<std::string>(units.begin(), units.end()));
        uploader.close();
        return held;
    };
    options.wrap_adb = [&](std::shared_ptr<AdbBridge> inner) -> std::shared_ptr<AdbBridge> {
        counting = std::make_shared<CountingBridge>(std::move(inner));
        counting->trace = trace;
        return counting;
    };
    const auto start = Clock::now();
    const SyncSummary summary = sync_recordings(options);
    const double wall = seconds_since(start);
    const double after = reference(adb, names, temp.path() / "scratch");
    const double base = (before + after) / 2;

    std::printf("recordings: %d of %lld MiB of video; imported %d, failed %d\n", recordings,
                static_cast<long long>(video_mib), summary.imported, summary.failed);
    std::printf("reference (adb pull + device sha256sum of the same files): %.2f s before, %.2f s after\n", before,
                after);
    std::printf("session wall time: %.2f s; ratio session / reference: %.3f; overhead %.1f%% (goal <= 15%%)\n",
                wall, wall / base, 100.0 * (wall - base) / base);
    std::printf("device commands: %d in all, %.2f per recording\n", counting->commands,
                static_cast<double>(counting->commands) / recordings);
    return summary.failed == 0 && summary.imported == recordings ? 0 : 1;
}
