// The window's production collaborators from the sync layer: what the import job, the upload's device
// clean-up and the connection watch run when no stand-in was given.
#include "desktop/collaborators.h"
#include "sync/device_operations.h"
#include "sync/sync_session.h"

namespace merovane {

Importer sync_importer() {
    return [](const ImportRequest& request) {
        SyncOptions options;
        options.output = request.recordings_root;
        options.drive_reader = request.drive_reader;
        options.log = request.on_log;
        options.cancel_event = request.cancel;
        options.on_clip = request.on_clip;
        options.on_source = request.on_source;
        options.on_device = request.on_device;
        options.on_drive_checked = request.on_drive_checked;
        options.site_id = request.profile.site_id;
        return std::make_shared<const SyncSummary>(sync_recordings(options));
    };
}

Cleaner sync_cleaner() {
    return [](const DeviceSourceHandle& source, const SyncDriveReader& drive_reader,
              const std::function<void(const std::string&)>& log,
              const CancelEvent* cancel) { cleanup_uploaded_recording(source, drive_reader, log, cancel); };
}

TransportProbe sync_probe() {
    return [](const DeviceTransport& transport) { return probe_transport(transport); };
}

}  // namespace merovane
