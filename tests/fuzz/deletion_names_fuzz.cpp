// The device listings and manifests that decide what is deleted on a device: pending folder names (E2 and
// Darida), E2 manifest names and manifest texts. Whatever is accepted must name exactly what it was parsed
// from (a pending path built from the parts ends in the same name), and an accepted manifest must agree with
// its digest and write back to the same maps and unit id.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "e2/deletion_manifest.h"
#include "e2/usb_device.h"
#include "sync/device_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace merovane;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto first_line = input.substr(0, input.find('\n'));

    if (auto pending = e2::parse_pending_name(first_line)) {
        if (e2::pending_path(pending->kind, pending->recording_name, pending->digest) !=
            std::string(e2::ROOT) + "/" + first_line)
            __builtin_trap();
    }
    if (auto manifest = e2::parse_manifest_name(first_line)) {
        const std::string path =
            e2::manifest_path(manifest->kind, manifest->recording_name, manifest->digest);
        if (path + (manifest->temporary ? ".tmp" : "") != std::string(e2::ROOT) + "/" + first_line)
            __builtin_trap();
    }
    if (auto retirement = parse_pending_retirement(first_line)) {
        if (".merovane-cleanup-" + retirement->original_name + "-" + retirement->unit_id + "-" +
                retirement->manifest_digest !=
            first_line)
            __builtin_trap();
    }
    if (auto discard = parse_pending_discard(first_line)) {
        if (".merovane-discard-" + discard->original_name + "-" + discard->unit_id != first_line)
            __builtin_trap();
    }
    if (auto problem = parse_pending_problem_discard(first_line)) {
        const std::string tail = problem->record_digest ? "-" + *problem->record_digest : std::string();
        if (".merovane-discard-problem-" + problem->original_name + tail != first_line) __builtin_trap();
    }

    // The rest of the input as a manifest for the name on the first line (or a fixed one).
    const std::string text = input.size() > first_line.size() ? input.substr(first_line.size() + 1) : input;
    auto name = e2::parse_pending_name(first_line);
    const std::string kind = name ? name->kind : "delete";
    const std::string recording = name ? name->recording_name : "20240501_093015";
    try {
        if (auto content = e2::detail::parse_manifest(text, kind, recording,
                                                      name ? name->digest : std::string(64, '0'))) {
            const std::string digest = e2::detail::manifest_digest(content->sizes, content->hashes);
            const std::string payload = e2::detail::manifest_payload(kind, recording, content->sizes,
                                                                     content->hashes, content->unit_id);
            auto again = e2::detail::parse_manifest(payload, kind, recording, digest);
            if (!again || again->sizes != content->sizes || again->hashes != content->hashes ||
                again->unit_id != content->unit_id)
                __builtin_trap();
        }
    } catch (const ImportFailure&) {
    }
    return 0;
}
