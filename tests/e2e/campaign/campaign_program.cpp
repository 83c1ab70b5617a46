// One run of the program as the fault campaign drives it: what a user does in the window between starting the
// program and closing it, through the same layers the window's jobs call. A sync session (pin the device,
// finish earlier cuts, import, retire what Drive holds, sweep PC copies), then the user's decisions on the
// recordings that session listed: approve and upload (with the device clean-up and the PC-copy removal that
// follow a verified upload), discard a reviewed recording, discard a problem recording. The campaign may kill
// this process at any instant; everything it reports goes to standard output as one JSON object per line.
//
// Usage: campaign_program RUN.json, where RUN.json holds library, uploads, origin, ca_cert, token, site_id
// and the decisions: upload (unit ids), discard (unit ids), discard_problem (recording names).
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clip_progress.h"
#include "core/errors.h"
#include "service/approval.h"
#include "service/drive.h"
#include "service/gateway.h"
#include "service/http_client.h"
#include "sync/device_operations.h"
#include "sync/local_cleanup.h"
#include "sync/sync_session.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void report(json line) {
    // Milliseconds since the start, so that a kept road shows where a run's time went.
    static const auto started = std::chrono::steady_clock::now();
    line["ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    std::cout << line.dump() << std::endl;  // flushed: the process may be killed at any instant
}

struct Run {
    fs::path library;
    fs::path uploads;
    std::string origin;
    std::string ca_cert;
    std::string token;
    std::string site_id;
    json decisions;

    MerovaneGateway gateway() const {
        return MerovaneGateway(origin, std::make_shared<HttpClient>(HttpClient::Options{ca_cert}), token,
                               site_id);
    }
    SiteProfile profile() const { return SiteProfile{site_id, "ローカル", origin}; }

    // The window's Drive reader: a fresh uploader per reading, asking the service every time.
    SyncDriveReader drive_reader() const {
        return [this](const std::set<std::string>& units) {
            DriveUploader uploader(profile(), std::nullopt, gateway(),
                                   std::make_shared<HttpClient>(HttpClient::Options{ca_cert}));
            auto held = uploader.current_recordings(std::vector<std::string>(units.begin(), units.end()));
            uploader.close();
            return held;
        };
    }
};

std::string message_of(const std::exception& failure) {
    if (const auto* import = dynamic_cast<const ImportFailure*>(&failure)) return import->message();
    return std::string("(") + failure.what() + ")";
}

// Runs one user action and reports how it ended; a failure is reported, never thrown, as in the window.
template <typename Action>
bool act(const std::string& kind, const std::string& target, Action action) {
    try {
        action();
        report({{"event", "action"}, {"kind", kind}, {"target", target}, {"ok", true}});
        return true;
    } catch (const std::exception& failure) {
        report({{"event", "action"},
                {"kind", kind},
                {"target", target},
                {"ok", false},
                {"message", message_of(failure)}});
        return false;
    }
}

int run_program(const Run& run) {
    std::map<std::string, ClipProgress> clips;  // the last report of every recording, by name
    SyncOptions options;
    options.output = run.library;
    options.drive_reader = run.drive_reader();
    options.log = [](const std::string& line) { report({{"event", "log"}, {"text", line}}); };
    options.on_clip = [&](const ClipProgress& clip) { clips[clip.name] = clip; };
    options.site_id = run.site_id;
    options.troubleshooting_root = run.library.parent_path() / "problems";
    SyncSummary summary;
    try {
        summary = sync_recordings(options);
    } catch (const std::exception& failure) {
        report({{"event", "session"}, {"ok", false}, {"message", message_of(failure)}});
        return 3;
    }
    json listed = json::array();
    for (const auto& [name, clip] : clips) {
        listed.push_back({{"name", name},
                          {"state", std::string(state_name(clip.state))},
                          {"unit_id", clip.unit_id ? json(*clip.unit_id) : json()},
                          {"path", clip.path ? json(clip.path->string()) : json()}});
    }
    report({{"event", "session"},
            {"ok", true},
            {"imported", summary.imported},
            {"failed", summary.failed},
            {"cleaned", summary.cleaned},
            {"cleanup_pending", summary.cleanup_pending},
            {"discard_pending", summary.discard_pending},
            {"clips", listed}});

    const auto transport = summary.transport;
    const auto lost = [&] { return transport && !probe_transport(*transport); };
    for (const auto& unit : run.decisions.value("upload", json::array())) {
        const std::string unit_id = unit.get<std::string>();
        const auto source = summary.sources.find(unit_id);
        if (source == summary.sources.end() || !fs::is_directory(run.library / unit_id)) continue;
        bool uploaded = false;
        act("upload", unit_id, [&] {
            if (lost()) throw ImportFailure("端末との接続が切れました。");
            const MerovaneGateway gateway = run.gateway();
            const std::string event = approve_recording(run.library / unit_id, gateway,
                                                        [](const ApprovalDetails&) { return true; });
            DriveUploader uploader(run.profile(), run.uploads, gateway,
                                   std::make_shared<HttpClient>(HttpClient::Options{run.ca_cert}));
            const UploadResult result = uploader.upload_recording(run.library / unit_id, event);
            uploader.close();
            uploaded = result.unit_id == unit_id;
        });
        if (!uploaded) continue;
        // As the upload job does: the device clean-up, then the PC copy against Drive asked once more,
        // whatever the clean-up's outcome.
        act("cleanup", unit_id, [&] { cleanup_uploaded_recording(source->second, run.drive_reader()); });
        act("remove_pc_copy", unit_id, [&] {
            const SyncDriveReader drive = run.drive_reader();
            remove_local_copy_after_upload(run.library, unit_id, [&](const std::string& unit) {
                return read_saved_recording(drive, unit);
            });
        });
    }
    for (const auto& unit : run.decisions.value("discard", json::array())) {
        const std::string unit_id = unit.get<std::string>();
        const auto source = summary.sources.find(unit_id);
        if (source == summary.sources.end() || !fs::is_directory(run.library / unit_id)) continue;
        bool deleted = false;
        act("discard", unit_id, [&] {
            if (lost()) throw ImportFailure("端末との接続が切れました。");
            discard_unapproved_recording(source->second, run.library / unit_id);
            deleted = true;
        });
        if (deleted)
            act("remove_pc_copy", unit_id, [&] { remove_uploaded_local_copy(run.library, unit_id); });
    }
    for (const auto& name_value : run.decisions.value("discard_problem", json::array())) {
        const std::string name = name_value.get<std::string>();
        const auto clip = clips.find(name);
        if (clip == clips.end() ||
            (clip->second.state != ClipState::incomplete && clip->second.state != ClipState::rejected)) {
            continue;
        }
        act("discard_problem", name, [&] {
            if (lost()) throw ImportFailure("端末との接続が切れました。");
            discard_problem_capture(transport, summary.device_root, name, clip->second.path,
                                    clip->second.shown);
        });
    }
    report({{"event", "done"}});
    return 0;
}

}  // namespace
}  // namespace merovane

int main(int argc, char** argv) {
    using merovane::Run;
    if (argc != 2) {
        std::cerr << "usage: campaign_program RUN.json\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    const nlohmann::json plan = nlohmann::json::parse(in);
    Run run{plan.at("library").get<std::string>(),
            plan.at("uploads").get<std::string>(),
            plan.at("origin"),
            plan.at("ca_cert"),
            plan.at("token"),
            plan.value("site_id", "local"),
            plan.value("decisions", nlohmann::json::object())};
    return merovane::run_program(run);
}
