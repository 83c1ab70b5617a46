#include "sync/sync_session.h"

#include <algorithm>
#include <system_error>

#include "core/clip_import.h"
#include "core/import_lock.h"
#include "core/recording.h"
#include "core/recording_state.h"
#include "core/text.h"
#include "e2/usb_device.h"
#include "platform/unicode.h"
#include "sync/device_cleanup.h"
#include "sync/device_discard.h"
#include "sync/local_cleanup.h"
#include "sync/problem_record.h"
#include "sync/sync_steps.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

constexpr const char* PROBLEM_NOW_COMPLETE_LOG =
    "保存未完了として削除を選んだ録画は端末上で保存が完了していたため、削除せず通常の録画に戻しました。";
constexpr const char* PROBLEM_CHANGED_LOG =
    "保存未完了として削除を選んだ録画は表示した後に端末上で内容が変わっていたため、削除せず元に戻しました。";
constexpr const char* DISCARD_PENDING_LOG = "録画の削除が完了していません。端末を再確認してください。";
constexpr const char* RETIRING_LOG = "Driveに保存済みの録画を確認し、端末から削除しています…";
constexpr const char* RETIREMENT_PENDING_LOG =
    "端末からの削除が終わっていません。次の接続でもう一度確認します。";
constexpr const char* INFO_CHANGED_MESSAGE =
    "接続中に録画情報が変わりました。もう一度「端末を再確認」を押してください。";

// A recording labelled for another site is none of this session's business: set site ids must match, and a
// set unit id must carry this site. The site part is compared whole, so "local" never claims a unit of
// "local_tokyo".
bool other_site(const Json& metadata, const std::string& site_id) {
    if (!metadata.is_object()) return false;
    if (const auto it = metadata.find("site_id"); it != metadata.end() && !it->is_null()) {
        if (!it->is_string() || it->get<std::string>() != site_id) return true;
    }
    if (const auto it = metadata.find("unit_id"); it != metadata.end() && !it->is_null()) {
        if (!it->is_string()) return true;
        const std::string unit = it->get<std::string>();
        if (!unit.starts_with("unit_" + site_id + "_")) return true;
        const auto site = unit_id_site(unit);
        if (site && *site != site_id) return true;
    }
    return false;
}

class DaridaSession : public sync_detail::Session {
  public:
    using Session::Session;

    SyncSummary run() {
        const std::string package = adb->package(options.package);
        root = "/sdcard/Android/data/" + package + "/files/recordings";
        summary.device_root = root;
        if (options.on_device) options.on_device(transport, root);
        prepare_folders();
        {
            auto lock = import_lock(staging_root);
            recover_staging(staging_root);
        }
        // One listing of the root answers the pending discards, the pending retirements and the recording
        // names; it is read again after any pending discard was acted on, since that changes the root.
        RootListing listing = root_listing(*adb, root);
        finish_discards(listing);
        std::vector<std::string> names;
        for (const auto& name : listing.names) {  // a std::set: ascending
            if (is_clip_name(name)) names.push_back(name);
        }
        const auto pending = discover_pending(*adb, root, listing);

        std::vector<std::pair<std::string, std::string>> work;  // name, unit id
        for (std::size_t index = 0; index < names.size(); ++index) {
            check_cancelled(options.cancel_event);
            log(listing_line(index + 1, names.size()));
            if (auto unit = discover(names[index])) work.emplace_back(names[index], *unit);
        }
        for (const auto& clip : pending)
            report(ClipState::deleting, clip.original_name, {}, 0, 0, clip.unit_id);

        std::set<std::string> asked;
        for (const auto& [name, unit] : work) asked.insert(unit);
        for (const auto& clip : pending) asked.insert(clip.unit_id);
        const DriveRecordings saved = read_drive(asked);

        for (const auto& clip : pending) {
            if (!drive_error.empty()) {
                ++summary.cleanup_pending;
                report(ClipState::cleanup_pending, clip.original_name, drive_error, 0, 0, clip.unit_id);
            } else {
                retire(clip.name, clip.unit_id, clip.original_name, 0, 0);
            }
        }
        const int total = static_cast<int>(work.size());
        for (int index = 0; index < total; ++index) {
            check_cancelled(options.cancel_event);
            const auto& [name, unit] = work[index];
            const int position = index + 1;
            if (saved.contains(unit)) {
                log(prefix(position, total) + "Drive保存済みの録画を確認しています…");
                retire(name, unit, name, position, total);
            } else {
                log("録画 " + std::to_string(position) + "/" + std::to_string(total) + " を確認しています…");
                import_one(name, unit, position, total);
            }
        }
        std::set<std::string> active;
        for (const auto& [name, unit] : work) active.insert(unit);
        sweep(active);
        return summary;
    }

  private:
    void finish_discards(RootListing& listing) {
        const auto discards = discover_pending_discards(*adb, root, listing);
        for (const auto& pending : discards) {
            finish_discard([&] {
                {
                    auto lock = import_lock(staging_root);
                    discard_recording(*adb, root, pending.name, pending.unit_id, std::nullopt);
                }
                remove_uploaded_local_copy(summary.output, pending.unit_id);
            });
        }
        if (!discards.empty()) listing = root_listing(*adb, root);
        const auto problem_discards = discover_pending_problem_discards(*adb, root, listing);
        for (const auto& pending : problem_discards) {
            finish_discard([&] {
                auto lock = import_lock(staging_root);
                discard_problem_recording(*adb, root, pending.name, std::nullopt);
            });
        }
        if (!problem_discards.empty()) listing = root_listing(*adb, root);
    }

    // A failure, a cancellation included, leaves the discard for the next session; a cancellation still takes
    // effect at the next device command, since the bridge's event stays set. A discard refused because the
    // glasses had finished saving the recording is no failure: the recording is back and nothing is pending.
    void finish_discard(const std::function<void()>& step) {
        try {
            step();
            log(sync_detail::DISCARD_DONE_LOG);
        } catch (const ImportFailure& failure) {
            if (failure.message() == PROBLEM_NOW_COMPLETE) {
                log(PROBLEM_NOW_COMPLETE_LOG);
                return;
            }
            if (failure.message() == PROBLEM_CHANGED) {
                log(PROBLEM_CHANGED_LOG);
                return;
            }
            ++summary.discard_pending;
            log(std::string(DISCARD_PENDING_LOG) + failure.message());
        } catch (const std::system_error&) {
            ++summary.discard_pending;
            log(std::string(DISCARD_PENDING_LOG) + OUTPUT_MESSAGE);
        }
    }

    // The work-list step for one listed name: its unit id when it is to be imported or retired. One device
    // command answers its metadata and whether it is finished; a second and third only when its unit id has
    // to be written.
    std::optional<std::string> discover(const std::string& name) {
        const std::string remote = root + "/" + name;
        try {
            const RecordingState state = recording_state(*adb, remote);
            // Unreadable metadata carries no identity yet: the unit-id step below raises its message.
            const Json metadata = state.metadata.value_or(Json());
            if (other_site(metadata, options.site_id)) {
                ++summary.other_site_recordings;
                return std::nullopt;
            }
            if (!state.complete) {
                ++summary.incomplete;
                report_problem(name, remote);
                return std::nullopt;
            }
            report(ClipState::discovering, name);
            const Json labelled = ensure_unit_id(*adb, remote, options.site_id, state.require_metadata());
            return labelled.at("unit_id").get<std::string>();
        } catch (const ImportCancelled&) {
            throw;
        } catch (const sync_detail::DeviceChanged&) {
            throw;
        } catch (const ImportFailure& failure) {
            confirm_device();
            ++summary.failed;
            report(ClipState::error, name, failure.message());
        }
        return std::nullopt;
    }

    // The row of an unfinished recording carries what its folder holds now, the only bytes its discard may
    // delete. Without a record (the folder changed while it was hashed) the row is still shown, and its
    // discard refused until the next listing.
    void report_problem(const std::string& name, const std::string& remote) {
        ClipProgress progress;
        progress.name = name;
        progress.state = ClipState::incomplete;
        try {
            progress.shown = problem_record(*adb, root, remote);
        } catch (const ImportCancelled&) {
            throw;
        } catch (const ImportFailure&) {
        }
        confirm_device();
        clip(progress);
    }

    void retire(const std::string& folder, const std::string& unit, const std::string& display, int position,
                int total) {
        const std::string line_prefix = total > 0 ? prefix(position, total) : std::string();
        report(ClipState::deleting, display, {}, position, total, unit);
        log(line_prefix + RETIRING_LOG);
        try {
            std::lock_guard operation(*operation_lock);
            auto lock = import_lock(staging_root);
            check_serial(DEVICE_CHANGED_MESSAGE);
            cleanup_recording(*adb, root, folder, unit, fresh_lookup());
        } catch (const ImportCancelled&) {
            throw;
        } catch (const ImportFailure& failure) {
            ++summary.cleanup_pending;
            report(ClipState::cleanup_pending, display, failure.message(), position, total, unit);
            log(line_prefix + RETIREMENT_PENDING_LOG);
            return;
        }
        ++summary.cleaned;
        remove_local_copy(unit, [&] { return fresh_lookup()(unit); });
        report(ClipState::drive_saved, display, {}, position, total, unit);
    }

    void import_one(const std::string& name, const std::string& unit, int position, int total) {
        const std::string line_prefix = prefix(position, total);
        try {
            std::lock_guard operation(*operation_lock);
            auto lock = import_lock(staging_root);
            const LogSink prefixed = [&](const std::string& line) { log(line_prefix + line); };
            const ClipSink forward = [&](const ClipProgress& progress) {
                ClipProgress placed = progress;
                placed.position = position;
                placed.total = total;
                placed.unit_id.reset();
                clip(placed);
            };
            std::optional<Json> again;
            confirm_device();
            const ImportResult result = import_clip(*adb, root, name, summary.output, staging_root,
                                                    options.site_id, prefixed, forward, &again);
            if (result == ImportResult::incomplete) {
                ++summary.incomplete;
                return;
            }
            // The device's metadata as the import's last command read it, after the copy was verified: the
            // recording must still carry the unit the work list gave it.
            if (!again) throw ImportFailure(INFO_CHANGED_MESSAGE);
            const auto found = again->find("unit_id");
            if (found == again->end() || !found->is_string() || found->get<std::string>() != unit)
                throw ImportFailure(INFO_CHANGED_MESSAGE);
            // The copy came from the session's device only if that device still answers now.
            confirm_device();
            add_source(root, name, unit, SourceKind::darida);
            ++(result == ImportResult::imported ? summary.imported : summary.existing);
        } catch (const ImportCancelled&) {
            throw;
        } catch (const sync_detail::DeviceChanged&) {
            throw;
        } catch (const ImportFailure& failure) {
            confirm_device();
            count_failure(name, failure.message(), position, total, std::nullopt);
        } catch (const std::system_error&) {
            count_failure(name, OUTPUT_MESSAGE, position, total, std::nullopt);
        }
    }

    std::string root;
};

}  // namespace

namespace sync_detail {

Session::Session(const SyncOptions& session_options, std::shared_ptr<AdbBridge> bridge,
                 DeviceTransport pinned)
    : options(session_options),
      adb(std::move(bridge)),
      transport(std::move(pinned)),
      operation_lock(std::make_shared<std::mutex>()) {
    summary.transport = transport;
}

void Session::prepare_folders() {
    std::tie(summary.output, staging_root) = output_directory(options.output);
}

void Session::log(const std::string& line) const {
    if (options.log) options.log(line);
}

void Session::clip(const ClipProgress& progress) const {
    if (options.on_clip) options.on_clip(progress);
}

void Session::report(ClipState state, const std::string& name, const std::string& error, int position,
                     int total, const std::optional<std::string>& unit_id,
                     const std::optional<fs::path>& path) const {
    ClipProgress progress;
    progress.name = name;
    progress.state = state;
    progress.error = error;
    progress.position = position;
    progress.total = total;
    progress.unit_id = unit_id;
    progress.path = path;
    clip(progress);
}

std::string Session::listing_line(std::size_t position, std::size_t total) {
    return "端末の録画を一覧にしています…（" + std::to_string(position) + " / " + std::to_string(total) +
           "）";
}

std::string Session::prefix(int position, int total) {
    return "録画 " + std::to_string(position) + "/" + std::to_string(total) + "：";
}

void Session::check_serial(const char* message) {
    if (text::trim(adb->run({"get-serialno"})) != transport.serial) throw ImportFailure(message);
}

void Session::confirm_device() {
    std::string serial;
    try {
        serial = std::string(text::trim(adb->run({"get-serialno"})));
    } catch (const ImportCancelled&) {
        throw;
    } catch (const ImportFailure&) {
        return;
    }
    if (serial != transport.serial) throw DeviceChanged();
}

DriveRecordings Session::read_drive(const std::set<std::string>& unit_ids) {
    log("端末の録画がDriveに保存されているか確認しています…");
    DriveRecordings saved;
    if (!unit_ids.empty()) {
        try {
            saved = read_saved_recordings(options.drive_reader, unit_ids, options.cancel_event);
        } catch (const ImportFailure& failure) {  // a cancellation too: it takes effect at the next test
            drive_error = failure.message();
            saved.clear();
        }
    }
    if (options.on_drive_checked) options.on_drive_checked(saved, drive_error);
    return saved;
}

DriveRecordReader Session::fresh_lookup() const {
    return [this](const std::string& unit) {
        return read_saved_recording(
            [this](const std::set<std::string>& units) {
                return read_saved_recordings(options.drive_reader, units, options.cancel_event);
            },
            unit);
    };
}

void Session::remove_local_copy(const std::string& unit_id,
                                const std::function<std::optional<DriveRecording>()>& lookup) {
    try {
        if (remove_saved_local_copy(summary.output, unit_id, lookup())) ++summary.local_cleaned;
    } catch (const ImportFailure& failure) {
        ++summary.local_cleanup_pending;
        log(failure.message());
    } catch (const std::system_error&) {
        ++summary.local_cleanup_pending;
        log(LOCAL_UNSAFE_MESSAGE);
    }
}

void Session::add_source(const std::string& root, const std::string& name, const std::string& unit_id,
                         SourceKind kind) {
    auto source = std::make_shared<DeviceSource>();
    source->adb = adb;
    source->serial = transport.serial;
    source->root = root;
    source->name = name;
    source->unit_id = unit_id;
    source->lock_directory = staging_root;
    source->operation_lock = operation_lock;
    source->kind = kind;
    if (kind == SourceKind::e2_usb) source->site_id = options.site_id;
    DeviceSourceHandle handle = source;
    summary.sources[source->unit_id] = handle;
    if (options.on_source) options.on_source(handle);
}

void Session::count_failure(const std::string& name, const std::string& message, int position, int total,
                            const std::optional<std::string>& unit_id) {
    ++summary.failed;
    report(ClipState::error, name, message, position, total, unit_id);
    log(message);
}

void Session::sweep(const std::set<std::string>& active_unit_ids) {
    if (!drive_error.empty()) return;
    LocalCleanupCounts counts;
    remove_saved_local_recordings(
        summary.output, active_unit_ids,
        [this](const std::set<std::string>& units) {
            return read_saved_recordings(options.drive_reader, units, options.cancel_event);
        },
        counts, [this](const std::string& line) { log(line); });
    summary.local_cleaned += counts.local_cleaned;
    summary.local_cleanup_pending += counts.local_cleanup_pending;
}

}  // namespace sync_detail

std::optional<DriveRecording> read_saved_recording(const SyncDriveReader& drive_reader,
                                                   const std::string& unit_id) {
    const auto held = drive_reader({unit_id});
    const auto found = held.find(unit_id);
    if (found == held.end()) return std::nullopt;
    return found->second;
}

DriveRecordings read_saved_recordings(const SyncDriveReader& drive_reader,
                                      const std::set<std::string>& unit_ids,
                                      const CancelEvent* cancel_event) {
    check_cancelled(cancel_event);
    try {
        return drive_reader(unit_ids);
    } catch (const ImportCancelled&) {
        throw;
    } catch (...) {
        throw ImportFailure(DRIVE_READ_MESSAGE);
    }
}

std::optional<std::uint64_t> transport_number(const DeviceTransport& transport) {
    const std::string& id = transport.transport_id;
    if (id.empty() || id.size() > 19 || (id.size() > 1 && id[0] == '0') ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(id);
}

bool probe_transport(const DeviceTransport& transport) {
    try {
        const auto id = transport_number(transport);
        if (!id) return false;
        Adb adb = Adb::pinned(platform::utf8_to_path(transport.adb), *id);
        return text::trim(adb.run({"get-serialno"}, std::chrono::seconds(5))) == transport.serial;
    } catch (...) {
        return false;
    }
}

SyncSummary sync_recordings(const SyncOptions& options) {
    try {
        check_cancelled(options.cancel_event);
        auto pinned = std::make_shared<Adb>(find_adb(options.adb_path), options.cancel_event);
        const std::string serial = pinned->connect();
        DeviceTransport transport{platform::path_to_utf8(pinned->executable()),
                                  std::to_string(pinned->transport_id().value()), serial};
        std::shared_ptr<AdbBridge> adb = pinned;
        if (options.wrap_adb) adb = options.wrap_adb(adb);
        if (e2::probe(*adb)) return sync_detail::sync_e2_recordings(options, adb, transport);
        return DaridaSession(options, adb, transport).run();
    } catch (const ImportFailure&) {
        throw;
    } catch (const std::system_error&) {
        // The system's own texts are English and name internal paths: the user gets the PC-side sentence.
        throw ImportFailure(OUTPUT_MESSAGE);
    }
}

}  // namespace merovane
