// The hub that carries every worker result to the window. Workers emit from their own threads; each signal is
// connected to its window slot with a queued connection, so slots run on the user-interface thread, one at a
// time, in the order of emission.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "desktop/collaborators.h"

namespace merovane {

// A worker's request to the user (open the browser, confirm an approval): the user-interface thread writes
// `result` and then sets `done`; the worker reads `result` only after `done` is set.
struct Handshake {
    CancelEvent done;
    QVariantMap result;
};
using HandshakeHandle = std::shared_ptr<Handshake>;
using LoginOutcome = std::optional<LoginResult>;
using UploadOutcome = std::optional<UploadResult>;

class ImportSignals : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  signals:
    void log(const QString& text);
    void import_log(int attempt, const QString& text);
    void clip(int attempt, const merovane::ClipProgress& progress);
    void source(int attempt, const merovane::DeviceSourceHandle& source);
    void device(int attempt, const merovane::DeviceTransport& transport, const QString& device_root);
    void done(int attempt, const merovane::SyncSummaryHandle& summary, const QString& error, bool cancelled);
    void drive_checked(int attempt, const merovane::DriveRecordings& recordings, const QString& error);
    void upload_progress(const merovane::UploadProgress& progress);
    // An approval conversation ended: recorded (event id and files digest), failed (error) or cancelled.
    void approval_done(const QString& unit_id, const QString& event_id, const QString& files_sha256,
                       const QString& error, bool cancelled);
    void upload_done(const merovane::UploadOutcome& result, const QString& error, bool cancelled,
                     const QString& cleanup_error, bool local_copy_kept);
    // The upload worker is about to remove the PC copy of `unit_id`: the preview lets go of its files first.
    void release_preview(const QString& unit_id, const merovane::HandshakeHandle& handshake);
    void login_done(const merovane::LoginOutcome& result, const QString& error);
    void browser_requested(const QString& address, const merovane::HandshakeHandle& handshake);
    void approval_requested(const QVariantMap& details, const merovane::HandshakeHandle& handshake);
    void connection_checked(const merovane::DeviceTransport& transport, bool connected);
    void e2_usb_detected(bool found, const QString& transport_id);
    // Whether the ADB server lists the lost glasses' serial ready for use.
    void glasses_listed(const QString& serial, bool listed);
    void discard_done(const merovane::DiscardedItem& item, const QString& error, bool device_deleted);
};

}  // namespace merovane

Q_DECLARE_METATYPE(merovane::ClipProgress)
Q_DECLARE_METATYPE(merovane::DeviceSourceHandle)
Q_DECLARE_METATYPE(merovane::DeviceTransport)
Q_DECLARE_METATYPE(merovane::SyncSummaryHandle)
Q_DECLARE_METATYPE(merovane::DriveRecordings)
Q_DECLARE_METATYPE(merovane::UploadProgress)
Q_DECLARE_METATYPE(merovane::UploadOutcome)
Q_DECLARE_METATYPE(merovane::LoginOutcome)
Q_DECLARE_METATYPE(merovane::HandshakeHandle)
Q_DECLARE_METATYPE(merovane::DiscardedItem)
