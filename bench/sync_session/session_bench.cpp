// Sync session benchmark: sessions over emulated glasses holding N finished recordings (default 50 of 20 MiB
// of video each), then over an emulated E2 holding N recordings, each behind the emulated ADB server with the
// local service as Drive (holding none of them).
//
// The reference, measured in the same run through the same adb client, is what a careful engineer would do
// by hand for a verified copy: per recording, one `adb pull` of the recording folder (one client process
// copying the whole tree) and one device `sha256sum` of all its files. The two sides take turns, first and
// second in alternate rounds (--rounds, default 3), each session into a library folder of its own, so every
// round imports every recording anew (the glasses' metadata.json is put back as the device wrote it before
// each session, so each session also labels every recording). Prints each round, the best and the median of
// both sides, the ratio and the overhead in percent (goals: at most 15 % at 50 x 20 MiB, at most 5 % at
// 4 x 1 GiB), the device round trips per recording as the emulator served them (shell commands plus sync
// sessions; goals: at most 6 per new recording and 3 per recording that needs nothing; a last session with
// nothing left to do gives the second figure) and the client processes the session started.
//
// Where a session's time goes: the time of its client commands by kind (pulls, commands that hash on the
// device, the others), the rest being the PC's own work (local hashing beyond what overlaps the device's,
// forcing the copies to disk, the Drive reading, bookkeeping). Beside the reference, and not counted in it,
// the same run measures the PC-side work a verified copy must add to it: SHA-256 of the pulled files on the
// PC and forcing them to disk.
//
// usage: bench_sync_session [--recordings N] [--video-mib M] [--kind darida|e2|both] [--rounds R] [--trace]
//        (needs port 5037 free: run it in a private network namespace)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/adb.h"
#include "core/checksum.h"
#include "core/recording.h"
#include "platform/fs.h"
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

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds and count of one kind of client command.
struct Spent {
    double seconds = 0;
    int count = 0;
};

// Counts and times every client command the session runs, by kind: pulls, commands that hash on the
// device (sha256sum), and the rest.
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
        Spent& kind = !arguments.empty() && arguments[0] == "pull" ? pulls
                      : arguments.size() > 1 && arguments[0] == "shell" &&
                              arguments[1].find("sha256sum") != std::string::npos
                          ? hashing
                          : others;
        const auto start = Clock::now();
        try {
            auto output = inner_->run(arguments, timeout);
            kind.seconds += seconds_since(start);
            ++kind.count;
            return output;
        } catch (...) {
            kind.seconds += seconds_since(start);
            ++kind.count;
            throw;
        }
    }
    const CancelEvent* cancel_event() const override { return inner_->cancel_event(); }
    void set_cancel_event(const CancelEvent* event) override { inner_->set_cancel_event(event); }
    std::vector<std::string> selector() const override { return inner_->selector(); }
    std::optional<std::uint64_t> commands_run() const override { return inner_->commands_run(); }
    int commands = 0;
    bool trace = false;
    Spent pulls, hashing, others;

  private:
    std::shared_ptr<AdbBridge> inner_;
};

// One recording on the device: its folder and its regular files' paths relative to it.
struct DeviceRecording {
    std::string folder;
    std::vector<std::string> files;
};

struct Reference {
    double wall = 0;  // pulls + device hashing: the reference's time
    double pulls = 0;
    double hashing = 0;
    // Not part of the reference: what a verified copy adds on the PC, measured on the same pulled files.
    double local_hashing = 0;
    double forcing = 0;
};

// Per recording: one client process pulls the whole recording folder, then the device hashes all its files in
// one command. Afterwards, outside the reference's time, the pulled files are hashed on the PC and forced to
// disk.
Reference reference(Adb& adb, const std::vector<DeviceRecording>& recordings, const fs::path& scratch) {
    Reference result;
    fs::create_directories(scratch);
    for (const auto& recording : recordings) {
        const fs::path local = scratch / fs::path(recording.folder).filename();
        std::string hash = "sha256sum";
        for (const auto& file : recording.files) hash += " " + recording.folder + "/" + file;
        auto start = Clock::now();
        adb.run({"pull", recording.folder, local.string()}, PULL_TIMEOUT);
        result.pulls += seconds_since(start);
        start = Clock::now();
        adb.shell(hash, CHECKSUM_TIMEOUT);
        result.hashing += seconds_since(start);
    }
    result.wall = result.pulls + result.hashing;
    auto start = Clock::now();
    for (const auto& recording : recordings) {
        for (const auto& file : recording.files)
            checksum(scratch / fs::path(recording.folder).filename() / file);
    }
    result.local_hashing = seconds_since(start);
    start = Clock::now();
    for (const auto& recording : recordings) {
        for (const auto& file : recording.files)
            platform::File::open_read(scratch / fs::path(recording.folder).filename() / file).sync();
    }
    result.forcing = seconds_since(start);
    fs::remove_all(scratch);
    return result;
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
    Spent pulls, hashing, others;
    SyncSummary summary;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double best(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

struct Bench {
    testing::TempDir temp;
    testing::AdbEmulator emulator{temp.path() / "emulator"};
    testing::LocalService service;
    std::string token = service.control("issue-token").at("token");
    int recordings = 50;
    std::int64_t video_mib = 20;
    int rounds = 3;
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
        run.pulls = counting->pulls;
        run.hashing = counting->hashing;
        run.others = counting->others;
        run.served = served(emulator, device);
        return run;
    }

    void measure(const std::string& label, const std::string& device, const std::vector<DeviceRecording>& made,
                 int per_session, const std::map<fs::path, std::string>& originals) {
        Adb adb(find_adb(fs::path("/usr/bin/adb")));
        adb.connect();
        std::printf("%s: %d recordings of %lld MiB of video, %d rounds\n", label.c_str(), recordings,
                    static_cast<long long>(video_mib), rounds);
        std::vector<Reference> references;
        std::vector<Run> sessions;
        fs::path library;
        for (int round = 0; round < rounds; ++round) {
            if (!library.empty()) fs::remove_all(library);
            library = temp.path() / ("library-" + device + "-" + std::to_string(round));
            const auto one_session = [&] {
                // The device as it was before any session: every session labels and imports every recording.
                for (const auto& [path, bytes] : originals) testing::write_file(path, bytes);
                sessions.push_back(session(device, library));
            };
            const auto one_reference = [&] {
                references.push_back(reference(adb, made, temp.path() / "scratch"));
            };
            if (round % 2 == 0) {
                one_reference();
                one_session();
            } else {
                one_session();
                one_reference();
            }
            const Reference& r = references.back();
            const Run& s = sessions.back();
            std::printf(
                "  round %d (%s first): reference %.2f s (pulls %.2f, device hashing %.2f; beside it PC hashing "
                "%.2f, forcing to disk %.2f) | session %.2f s: pulls %.2f s in %d, device hashing %.2f s in %d, "
                "other commands %.2f s in %d, PC-side rest %.2f s; imported %d, failed %d\n",
                round + 1, round % 2 == 0 ? "reference" : "session", r.wall, r.pulls, r.hashing, r.local_hashing,
                r.forcing, s.wall, s.pulls.seconds, s.pulls.count, s.hashing.seconds, s.hashing.count,
                s.others.seconds, s.others.count,
                s.wall - s.pulls.seconds - s.hashing.seconds - s.others.seconds, s.summary.imported,
                s.summary.failed);
            std::fflush(stdout);  // a long run shows each round as it ends
            ok = ok && s.summary.failed == 0 && s.summary.imported == recordings;
        }
        const Run again = session(device, library);
        ok = ok && again.summary.failed == 0 && again.summary.existing == recordings;

        const auto pick = [](const auto& items, auto field) {
            std::vector<double> values;
            for (const auto& item : items) values.push_back(field(item));
            return values;
        };
        const auto ref_walls = pick(references, [](const Reference& r) { return r.wall; });
        const auto walls = pick(sessions, [](const Run& r) { return r.wall; });
        const double n = recordings;
        std::printf("  reference (pull of the recording folder + device sha256sum): best %.2f s, median %.2f s\n",
                    best(ref_walls), median(ref_walls));
        std::printf("  session: best %.2f s, median %.2f s\n", best(walls), median(walls));
        std::printf("  ratio session / reference: best %.3f, median %.3f; overhead (medians) %.1f%%\n",
                    best(walls) / best(ref_walls), median(walls) / median(ref_walls),
                    100.0 * (median(walls) - median(ref_walls)) / median(ref_walls));
        std::printf(
            "  medians of the parts: session pulls %.2f s, device hashing %.2f s, other commands %.2f s, PC-side "
            "rest %.2f s | reference pulls %.2f s, device hashing %.2f s; PC hashing %.2f s, forcing %.2f s\n",
            median(pick(sessions, [](const Run& r) { return r.pulls.seconds; })),
            median(pick(sessions, [](const Run& r) { return r.hashing.seconds; })),
            median(pick(sessions, [](const Run& r) { return r.others.seconds; })),
            median(pick(sessions,
                        [](const Run& r) {
                            return r.wall - r.pulls.seconds - r.hashing.seconds - r.others.seconds;
                        })),
            median(pick(references, [](const Reference& r) { return r.pulls; })),
            median(pick(references, [](const Reference& r) { return r.hashing; })),
            median(pick(references, [](const Reference& r) { return r.local_hashing; })),
            median(pick(references, [](const Reference& r) { return r.forcing; })));
        const Run& first = sessions.front();
        std::printf("  round trips a session on the same device with no recordings needs: %d\n", per_session);
        std::printf(
            "  new recordings: %d round trips served, %.2f per recording (%.2f beyond the empty session's); %d "
            "client processes, %.2f per recording (the reference: 2)\n",
            first.served, first.served / n, (first.served - per_session) / n, first.bridge, first.bridge / n);
        std::printf(
            "  nothing to do:  %d round trips served, %.2f per recording (%.2f beyond the empty session's); %d "
            "client processes; %.2f s\n",
            again.served, again.served / n, (again.served - per_session) / n, again.bridge, again.wall);
        std::fflush(stdout);
    }

    void darida() {
        emulator.call("plug",
                      {{"kind", "darida"}, {"serial", "BENCH1"}, {"packages", {"io.merovane.darida"}}});
        const int per_session = session("BENCH1", temp.path() / "library-empty").served;
        std::vector<DeviceRecording> made;
        std::map<fs::path, std::string> originals;
        for (int i = 0; i < recordings; ++i) {
            const json added =
                emulator.call("add_darida_recording",
                              {{"device", "BENCH1"}, {"sizes", {{"rgb.mp4", video_mib * 1024 * 1024}}}});
            DeviceRecording recording{added.at("path"), {}};
            for (auto file : FILES) recording.files.emplace_back(file);
            const fs::path metadata = emulator.host_path("BENCH1", recording.folder + "/metadata.json");
            originals[metadata] = testing::read_file(metadata);
            made.push_back(recording);
        }
        measure("Darida", "BENCH1", made, per_session, originals);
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
        measure("E2", "E2BENCH1", made, per_session, {});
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
        if (has_value && std::strcmp(argv[i], "--rounds") == 0) bench.rounds = std::max(1, std::stoi(argv[i + 1]));
        bench.trace = bench.trace || std::strcmp(argv[i], "--trace") == 0;
    }
    if (kind == "darida" || kind == "both") bench.darida();
    if (kind == "e2" || kind == "both") bench.e2();
    return bench.ok ? 0 : 1;
}
