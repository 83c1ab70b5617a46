// Glasses found again by themselves. When the connection watch loses glasses, their serial is kept, and on
// each tick of the USB poll the ADB server's device list is read: once the same serial is listed ready, the
// device is read again as the re-check button would, through a new session that pins the new transport and
// checks it as every connection is checked. One automatic read per pull: a read that fails leaves the glasses
// to the button, rather than failing again every two seconds.
#include "core/adb_host.h"
#include "desktop/import_window.h"

namespace merovane {

void ImportWindow::look_for_lost_glasses() {
    if (!lost_glasses_serial || !profile || busy || device_connected || closing || glasses_watch_running)
        return;
    glasses_watch_running = true;
    helpers.start("merovane-glasses-watch", [serial = *lost_glasses_serial, hub = signals_hub] {
        bool listed = false;
        try {
            listed = lists_usable(list_devices(), serial);
        } catch (const std::exception&) {
            // No server to ask, or an answer it could not give: not listed this time.
        }
        emit hub->glasses_listed(QString::fromStdString(serial), listed);
    });
}

void ImportWindow::lost_glasses_listed(const QString& serial, bool listed) {
    glasses_watch_running = false;
    if (!listed || !lost_glasses_serial || *lost_glasses_serial != serial.toStdString()) return;
    if (!profile || busy || device_connected || closing || !screen_state().can_connect()) return;
    lost_glasses_serial.reset();
    start_import();
}

}  // namespace merovane
