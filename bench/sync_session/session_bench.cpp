// Sync session benchmark: one session over emulated glasses holding N finished recordings (default 50 of
// 20 MiB of video each), then one over an emulated E2 holding N recordings, each behind the emulated ADB
// server with the local service as Drive (holding none of them). Each session runs twice: first with every
// recording new, then again with nothing left to do (every recording already imported and unchanged).
//
// The reference, measured in the same run through the same adb client, is the least any verified copy must
// do: one `adb pull` per device folder of a recording's files (one client process pulling all of that
// folder's files) and the device's `sha256sum` of all of them. Prints the first session's wall time against
// the reference (mean of a run before and after the sessions) and the overhead in percent (goals: at most
// 15 % at 50 × 20 MiB, at most 5 % at 4 × 1 GiB), and the device round trips per recording of both sessions
// as the emulator served them (shell commands plus sync sessions; goals: at most 6 per new recording and 3
// per recording that needs nothing), besides the client processes the session started.
//
// usage: bench_sync_session [--recordings N] [--video-mib M] [--kind darida|e2|both] [--trace]
//        (needs port 5037 free: run it in a private network namespace)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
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
using json = nlohmann::json;

class CountingBridge : public AdbBridge {
  public:
    explicit CountingBridge(std::shared_ptr<AdbBridge> inner) : inner_(std::move(inner)) {}
    std::string run(const std::vector<std::string>& arguments, std::chrono::seconds timeout) override {
        ++commands;
        if (trace) {
            std::string line;
            for (const auto& argument : arguments)
                line += (line.empty() ? "" : " ") + argument.substr(0, 160);
            std::fprintf(stderr, "device command: %s\n", line.c_str());
        }
        return inner_->run(arguments, timeout);
    }
    const CancelEvent* cancel_event() const override { return inner_->cancel_event(); }
    void set_cancel_event(const CancelEvent* event) override { inner_->set_cancel_event(event); }
    std::vector<std::string> selector() const override { return inner_->selector(); }
    std::optional<std::uint64_t> commands_run() const override { return inner_->commands_run(); }
    int commands = 0;
    bool trace = false;

  private:
    std::shared_ptr<AdbBridge> inner_;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One recording on the device: its folder and its regular files' paths relative to it.
struct DeviceRecording {
    std::string folder;
    std::vector<std::string> files;
};

// Pulls every recording (one client process per device folder holding its files) into a scratch folder and
// hashes all its files on the device in one command.
double reference(Adb& adb, const std::vector<DeviceRecording>& recordings, const fs::path& scratch) {
    const auto start = Clock::now();
    for (const auto& recording : recordings) {
        std::map<std::string, std::vector<std::string>> by_folder;
        std::string hash = "sha256sum";
        for (const auto& file : recording.files) {
            const auto slash = file.find_last_of('/');
            by_folder[slash == std::string::npos ? "" : file.substr(0, slash)].push_back(recording.folder +
                                                                                         "/" + file);
            hash += " " + recording.folder + "/" + file;
        }
        for (const auto& [sub, remotes] : by_folder) {
            const fs::path local = scratch / fs::path(recording.folder).filename() / sub;
            fs::create_directories(local);
            adb.pull_files(remotes, local);
        }
        adb.shell(hash, CHECKSUM_TIMEOUT);
    }
    const double took = seconds_since(start);
    fs::remove_all(scratch);
    return took;
}

// The device round trips the emulator served since the last call: shell commands and sync sessions.
int served(testing::AdbEmulator& emulator, const std::string& device) {
    const json entries = emulator.call("history", {{"device", device}, {"clear", true}}).at("entries");
    int count = 0;
    for (const auto& entry : entries) {
        const std::string kind = entry.at("kind");
        if (kind == "shell" || kind == "sync") ++count;
    }
    return count;
}

struct Run {
    double wall = 0;
    int bridge = 0;
    int served = 0;
    SyncSummary summary;
};

struct Bench {
    testing::TempDir temp;
    testing::AdbEmulator emulator{temp.path() / "emulator"};
    testing::LocalService service;
    std::string token = service.control("issue-token").at("token");
    int recordings = 50;
    std::int64_t video_mib = 20;
    bool trace = false;
    bool ok = true;

    Run session(const std::string& device, const fs::path& library) {
        std::shared_ptr<CountingBridge> counting;
        SyncOptions options;
        options.output = library;
        options.adb_path = fs::path("/usr/bin/adb");
        options.troubleshooting_root = temp.path() / "troubleshooting";
        const std::string origin = service.https_origin(), ca = service.ca_cert();
        options.drive_reader = [origin, ca, this](const std::set<std::string>& units) {
            MerovaneGateway gateway(origin, std::make_shared<HttpClient>(HttpClient::Options{ca}), token,
                                    "local");
            DriveUploader uploader(SiteProfile{"local", "ローカル", origin}, std::nullopt, gateway,
                                   std::make_shared<HttpClient>(HttpClient::Options{ca}));
            auto held = uploader.current_recordings(std::vector<std::string>(units.begin(), units.end()));
            uploader.close();
            return held;
        };
        if (trace)
            options.log = [](const std::string& line) { std::fprintf(stderr, "log: %s\n", line.c_str()); };
        options.wrap_adb = [&](std::shared_ptr<AdbBridge> inner) -> std::shared_ptr<AdbBridge> {
            counting = std::make_shared<CountingBridge>(std::move(inner));
            counting->trace = trace;
            return counting;
        };
        served(emulator, device);
        Run run;
        const auto start = Clock::now();
        run.summary = sync_recordings(options);
        run.wall = seconds_since(start);
        run.bridge = counting->commands;
        run.served = served(emulator, device);
        return run;
    }

    void measure(const std::string& label, const std::string& device,
                 const std::vector<DeviceRecording>& made, int per_session) {
        Adb adb(find_adb(fs::path("/usr/bin/adb")));
        adb.connect();
        const fs::path library = temp.path() / ("library-" + device);
        const double before = reference(adb, made, temp.path() / "scratch");
        const Run first = session(device, library);
        const Run again = session(device, library);
        const double after = reference(adb, made, temp.path() / "scratch");
        const double base = (before + after) / 2;
        const double n = recordings;
        std::printf(
            "%s: %d recordings of %lld MiB of video; imported %d, failed %d; then existing %d, failed %d\n",
            label.c_str(), recordings, static_cast<long long>(video_mib), first.summary.imported,
            first.summary.failed, again.summary.existing, again.summary.failed);
        std::printf("  reference (pull per device folder + device sha256sum): %.2f s before, %.2f s after\n",
                    before, after);
        std::printf("  session wall time: %.2f s; ratio session / reference: %.3f; overhead %.1f%%\n",
                    first.wall, first.wall / base, 100.0 * (first.wall - base) / base);
        std::printf("  round trips a session on the same device with no recordings needs: %d\n", per_session);
        std::printf(
            "  new recordings: %d round trips served, %.2f per recording (%.2f beyond the empty "
            "session's); %d client commands\n",
            first.served, first.served / n, (first.served - per_session) / n, first.bridge);
        std::printf(
            "  nothing to do:  %d round trips served, %.2f per recording (%.2f beyond the empty "
            "session's); %d client commands; %.2f s\n",
            again.served, again.served / n, (again.served - per_session) / n, again.bridge, again.wall);
        ok = ok && first.summary.failed == 0 && first.summary.imported == recordings &&
             again.summary.failed == 0 && again.summary.existing == recordings;
    }

    void darida() {
        emulator.call("plug",
                      {{"kind", "darida"}, {"serial", "BENCH1"}, {"packages", {"io.merovane.darida"}}});
        const int per_session = session("BENCH1", temp.path() / "library-empty").served;
        std::vector<DeviceRecording> made;
        for (int i = 0; i < recordings; ++i) {
            const json added =
                emulator.call("add_darida_recording",
                              {{"device", "BENCH1"}, {"sizes", {{"rgb.mp4", video_mib * 1024 * 1024}}}});
            DeviceRecording recording{added.at("path"), {}};
            for (auto file : FILES) recording.files.emplace_back(file);
            made.push_back(recording);
        }
        measure("Darida", "BENCH1", made, per_session);
        emulator.call("unplug", {{"device", "BENCH1"}});
    }

    void e2() {
        emulator.call("plug", {{"kind", "e2"}, {"serial", "E2BENCH1"}});
        const int per_session = session("E2BENCH1", temp.path() / "library-empty").served;
        std::vector<DeviceRecording> made;
        for (int i = 0; i < recordings; ++i) {
            const json added = emulator.call(
                "add_e2_recording",
                {{"device", "E2BENCH1"}, {"sizes", {{"Camera0/video.mp4", video_mib * 1024 * 1024}}}});
            DeviceRecording recording{added.at("path"), {}};
            for (const auto& [file, about] : added.at("files").items()) recording.files.push_back(file);
            made.push_back(recording);
        }
        measure("E2", "E2BENCH1", made, per_session);
        emulator.call("unplug", {{"device", "E2BENCH1"}});
    }
};

}  // namespace

int main(int argc, char** argv) {
    Bench bench;
    std::string kind = "both";
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (has_value && std::strcmp(argv[i], "--recordings") == 0) bench.recordings = std::stoi(argv[i + 1]);
        if (has_value && std::strcmp(argv[i], "--video-mib") == 0) bench.video_mib = std::stoll(argv[i + 1]);
        if (has_value && std::strcmp(argv[i], "--kind") == 0) kind = argv[i + 1];
        bench.trace = bench.trace || std::strcmp(argv[i], "--trace") == 0;
    }
    if (kind == "darida" || kind == "both") bench.darida();
    if (kind == "e2" || kind == "both") bench.e2();
    return bench.ok ? 0 : 1;
}
