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
        std::vector<Looked> looked = look_at(names);
        for (std::size_t index = 0; index < names.size(); ++index) {
            check_cancelled(options.cancel_event);
            log(listing_line(index + 1, names.size()));
            if (auto unit = discover(names[index], looked[index])) work.emplace_back(names[index], *unit);
        }
        looked.clear();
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
                // The recording imported next is looked at in this import's last command.
                std::optional<std::string> next;
                if (index + 1 < total && !saved.contains(work[index + 1].second))
                    next = work[index + 1].first;
                import_one(name, unit, position, total, next);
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
                auto lock = import_lock(staging_root);
                // The review copy goes once the folder is empty and before the folder itself: the pending
                // folder is the only trace of the user's decision, and it stays until the copy is gone.
                discard_recording(*adb, root, pending.name, pending.unit_id, std::nullopt, [&] {
                    try {
                        remove_uploaded_local_copy(summary.output, pending.unit_id);
                    } catch (const std::system_error&) {
                        throw ImportFailure(OUTPUT_MESSAGE);
                    }
                });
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

    // One listed recording as the work list's look found it, or the failure looking at it raised.
    struct Looked {
        std::optional<RecordingState> state;
        std::string error;
    };

    // The work list's look at every listed recording: a few commands for all of them, each under the length
    // some adbd builds refuse, each naming the device it reached. A command whose answer cannot be read is
    // asked again one recording at a time, so that one recording's odd folder fails only that recording.
    std::vector<Looked> look_at(const std::vector<std::string>& names) {
        std::vector<Looked> looked;
        for (const auto& batch : look_batches(root, names)) {
            std::optional<RecordingLooks> answer;
            per_recording([&] { answer = looks_of(batch); }, [](const std::string&) {});
            for (std::size_t i = 0; i < batch.size(); ++i) {
                Looked one;
                if (answer) {
                    one.state = std::move(answer->states[i]);
                } else {
                    per_recording([&] { one.state = std::move(looks_of({batch[i]}).states.at(0)); },
                                  [&](const std::string& message) { one.error = message; });
                }
                looked.push_back(std::move(one));
            }
        }
        return looked;
    }

    // One look command, its serial judged.
    RecordingLooks looks_of(const std::vector<RecordingLook>& looks) {
        RecordingLooks answer = look_at_recordings(*adb, root, looks);
        confirm_device(answer.serial, true);
        device_prints_serial = answer.serial == transport.serial;
        return answer;
    }

    // What a unit-id write tests in its own command: metadata.json unchanged since the work list read it,
    // and, when the device names itself by the session's serial, that it is still this device. A device that
    // names itself otherwise is asked of the server right before the write instead.
    WriteGuard write_guard(const RecordingState& state) {
        WriteGuard guard;
        guard.signature = state.metadata_signature;
        if (device_prints_serial) {
            guard.serial = transport.serial;
        } else {
            confirm_device(std::nullopt, true);
        }
        return guard;
    }

    // The work-list step for one listed name: its unit id when it is to be imported or retired. Its metadata
    // and whether it is finished come from the work list's look; a device command only when its unit id has
    // to be written.
    std::optional<std::string> discover(const std::string& name, const Looked& looked) {
        const std::string remote = root + "/" + name;
        std::optional<std::string> unit;
        per_recording(
            [&] {
                if (!looked.state) throw ImportFailure(looked.error);
                const RecordingState& state = *looked.state;
                // Unreadable metadata carries no identity yet: the unit-id step below raises its message.
                const Json metadata = state.metadata.value_or(Json());
                if (other_site(metadata, options.site_id)) {
                    ++summary.other_site_recordings;
                    return;
                }
                if (!state.complete) {
                    ++summary.incomplete;
                    report_problem(name, remote);
                    return;
                }
                report(ClipState::discovering, name);
                const Json& read = state.require_metadata();
                const Json labelled =
                    ensure_unit_id(*adb, remote, options.site_id, read,
                                   needs_unit_write(read) ? write_guard(state) : WriteGuard{});
                unit = labelled.at("unit_id").get<std::string>();
            },
            [&](const std::string& message) {
                ++summary.failed;
                report(ClipState::error, name, message);
            });
        return unit;
    }

    // Whether ensure_unit_id writes: no unit id yet, or not this site's id beside it.
    bool needs_unit_write(const Json& metadata) const {
        const auto unit = metadata.find("unit_id");
        const auto site = metadata.find("site_id");
        return unit == metadata.end() || !unit->is_string() || site == metadata.end() ||
               *site != options.site_id;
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
        ahead.reset();  // the retirement's commands come between
        report(ClipState::deleting, display, {}, position, total, unit);
        log(line_prefix + RETIRING_LOG);
        try {
            std::lock_guard operation(*operation_lock);
            auto lock = import_lock(staging_root);
            // A swap caught here leaves this recording for the next connection, like any failed retirement.
            confirm_device(std::nullopt, true);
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

    void import_one(const std::string& name, const std::string& unit, int position, int total,
                    const std::optional<std::string>& next) {
        const std::string line_prefix = prefix(position, total);
        ImportLinks links;
        if (ahead && ahead->first == name) links.before = std::move(ahead->second);
        ahead.reset();
        links.next = next;
        // Each of the import's commands names the device it reached: the copy is published, and the source
        // made, only after the command that hashed the device's files named this device.
        links.serial = [this](const std::string& printed) { confirm_device(printed, true); };
        per_recording(
            [&] {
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
                const ImportResult result = import_clip(*adb, root, name, summary.output, staging_root,
                                                        options.site_id, prefixed, forward, &links);
                if (result == ImportResult::incomplete) {
                    ++summary.incomplete;
                    return;
                }
                // The device's metadata as the import's last command read it, after the copy was verified:
                // the recording must still carry the unit the work list gave it.
                const auto& again = links.metadata_after;
                if (!again) throw ImportFailure(INFO_CHANGED_MESSAGE);
                const auto found = again->find("unit_id");
                if (found == again->end() || !found->is_string() || found->get<std::string>() != unit)
                    throw ImportFailure(INFO_CHANGED_MESSAGE);
                add_source(root, name, unit, SourceKind::darida);
                ++(result == ImportResult::imported ? summary.imported : summary.existing);
            },
            [&](const std::string& message) { count_failure(name, message, position, total, std::nullopt); });
        // Also after a failure on the PC side: the look was still the device's last command.
        if (links.next && links.next_state) ahead.emplace(*links.next, std::move(*links.next_state));
    }

    std::string root;
    // Whether the device printed the session's serial for itself in the work list's look: then a write can
    // test that in its own command.
    bool device_prints_serial = false;
    // The recording imported next as the last import's last command looked at it, with no device command
    // since: it stands in for that import's own first look.
    std::optional<std::pair<std::string, RecordingState>> ahead;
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

void Session::confirm_device(const std::optional<std::string>& printed, bool before_acting) {
    if (printed && *printed == transport.serial) return;
    const auto before = adb->commands_run();
    if (before && confirmed_at == before) return;
    confirmed_at.reset();
    std::string serial;
    try {
        serial = std::string(text::trim(adb->run({"get-serialno"})));
    } catch (const ImportCancelled&) {
        throw;
    } catch (const ImportFailure&) {
        if (printed || before_acting) throw ImportFailure(COMMUNICATION_MESSAGE);
        return;
    }
    if (serial != transport.serial) throw DeviceChanged();
    // The question itself is one command; any other one counted beside it (a discard on another thread)
    // leaves the count past this mark, and the next confirmation asks again.
    if (before) confirmed_at = *before + 1;
}

void Session::per_recording(const std::function<void()>& step,
                            const std::function<void(const std::string&)>& failed) {
    try {
        step();
    } catch (const ImportCancelled&) {
        throw;
    } catch (const DeviceChanged&) {
        throw;
    } catch (const ImportFailure& failure) {
        confirm_device();
        failed(failure.message());
    } catch (const std::system_error&) {
        failed(OUTPUT_MESSAGE);
    }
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
