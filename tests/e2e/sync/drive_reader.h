// The Drive reader a sync session builds, for the end-to-end tests: the real uploader's current_recordings
// over HTTPS against the local service, asked afresh on every call.
#pragma once

#include <memory>
#include <string>

#include "service/drive.h"
#include "sync/drive_manifest.h"

namespace merovane::testing {

struct ServiceAccess {
    std::string origin;
    std::string ca_cert;
    std::string token;
    std::string site_id = "local";
};

inline MerovaneGateway gateway_for(const ServiceAccess& access) {
    return MerovaneGateway(access.origin, std::make_shared<HttpClient>(HttpClient::Options{access.ca_cert}),
                           access.token, access.site_id);
}

inline DriveRecordReader drive_reader_for(const ServiceAccess& access) {
    return [access](const std::string& unit_id) -> std::optional<DriveRecording> {
        DriveUploader uploader(SiteProfile{access.site_id, "ローカル", access.origin}, std::nullopt,
                               gateway_for(access),
                               std::make_shared<HttpClient>(HttpClient::Options{access.ca_cert}));
        auto held = uploader.current_recordings({unit_id});
        uploader.close();
        const auto it = held.find(unit_id);
        if (it == held.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace merovane::testing
