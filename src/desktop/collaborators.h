// The window's collaborators: the operations of the layers below that the window's jobs call, each injectable
// so tests can put a stand-in in its place. Device sync types come from the sync layer; the window only
// stores and forwards them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/clip_progress.h"
#include "core/errors.h"
#include "service/account.h"
#include "service/approval.h"
#include "service/drive.h"
#include "service/gateway.h"
#include "storage/library.h"
#include "storage/settings.h"
#include "sync/sync_session.h"

namespace merovane {

using SyncSummaryHandle = std::shared_ptr<const SyncSummary>;

// A device source as the window keeps it: the device recording name (for the list) and the source itself.
struct DeviceSourceEntry {
    std::string name;
    DeviceSourceHandle source;
};

// What one device sync session is handed by the import job, and how it reports back.
struct ImportRequest {
    SiteProfile profile;
    std::filesystem::path recordings_root;
    std::optional<DeviceTransport> transport;
    const CancelEvent* cancel = nullptr;
    std::function<void(const std::string&)> on_log;
    std::function<void(const ClipProgress&)> on_clip;
    std::function<void(const DeviceSourceHandle&)> on_source;
    std::function<void(const DeviceTransport&, const std::string& device_root)> on_device;
    std::function<void(const DriveRecordings&, const std::string& drive_error)> on_drive_checked;
    std::function<DriveRecordings(const std::set<std::string>&)> drive_reader;
};

using Importer = std::function<SyncSummaryHandle(const ImportRequest&)>;
using UploaderFactory = std::function<std::unique_ptr<DriveUploader>(
    const SiteProfile&, const std::optional<std::filesystem::path>& state_dir, const MerovaneGateway&)>;
using DriveReader = std::function<DriveRecordings(const SiteProfile&, const std::set<std::string>& unit_ids,
                                                  const CancelEvent*, const MerovaneGateway&)>;
// Retires the device original of an uploaded recording against a fresh Drive reading.
using Cleaner = std::function<void(const DeviceSourceHandle&, const SyncDriveReader&,
                                   const std::function<void(const std::string&)>& log, const CancelEvent*)>;
using GatewayFactory = std::function<MerovaneGateway(const SiteProfile&)>;
// Returns the recorded approval: its event id and the files digest it is bound to.
using Approver = std::function<ApprovalRecord(const std::filesystem::path& folder, const MerovaneGateway&,
                                              const ConfirmApproval&, const CancelEvent*)>;
// True while the pinned transport still leads to the same device; never raises.
using TransportProbe = std::function<bool(const DeviceTransport&)>;

// The production collaborators: a device sync session, the post-upload clean-up and the transport probe of
// the sync layer.
Importer sync_importer();
Cleaner sync_cleaner();
TransportProbe sync_probe();

// Constructor parameters of the window; everything left empty gets its production default.
struct WindowOptions {
    std::optional<std::filesystem::path> profile_path;
    std::optional<std::filesystem::path> data_root;
    Importer importer;
    UploaderFactory uploader_factory;
    DriveReader drive_reader;
    Cleaner cleaner;
    std::shared_ptr<MerovaneAccount> account;
    GatewayFactory gateway_factory;
    Approver approver;
    TransportProbe transport_probe;
};

// The item a discard removed: a library recording or a problem row.
using DiscardedItem = std::variant<Recording, ClipProgress>;

}  // namespace merovane
