// The two network endpoints a test build may redirect to the local service: the CA bundle that HTTPS answers
// are verified against and Google's Drive upload host. A release build ignores the environment and always
// uses the values compiled into build_settings.h and build_variant.h, so nothing outside the program can
// loosen verification there.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace merovane {

// PEM file that server certificates must chain to; empty means the system's own trust store. A relative
// build value names a file beside the program (a package carries its bundle with it, wherever it is
// unpacked). In a test build MEROVANE_TEST_CA_BUNDLE (when set and not empty) replaces the build's bundle.
std::string ca_bundle_path();

// Host (with ":port" when not 443) of the Drive resumable upload session URLs. In a test build
// MEROVANE_TEST_DRIVE_UPLOAD_HOST (when set and not empty) replaces the build's host.
std::string drive_upload_host();

// The longest read time-out any request may have, for the fault campaign: a request the local service holds
// unanswered then costs seconds instead of a minute, and the waiting it tests is otherwise the same. Only a
// test build reads it, from MEROVANE_TEST_READ_TIMEOUT_SECONDS (1 to 3600 whole seconds; anything else is no
// limit); a release build has none.
std::optional<std::chrono::seconds> test_read_timeout_limit();

}  // namespace merovane
