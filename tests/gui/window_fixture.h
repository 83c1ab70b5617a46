// A window for tests: its own settings and data folders (no work area, no session restore), and helpers that
// put recordings and progress into it the way the jobs do.
#pragma once

#include <memory>
#include <string>

#include "desktop/icons.h"
#include "desktop/import_window.h"
#include "desktop/notice_label.h"
#include "desktop/video_preview.h"
#include "support/temp_dir.h"

namespace merovane::testing {

void use_test_assets();

struct WindowFixture {
    TempDir dir;
    std::unique_ptr<ImportWindow> window;

    WindowFixture();
    // The length of the sample video every fixture recording plays.
    static constexpr std::int64_t SAMPLE_DURATION_MS = 3000;
    // A library recording folder in the window's list (as read after an import), named `device_name`. A
    // re-read of the library finds it again when `unit_id` is a well-formed unit id of site "site1".
    Recording add_recording(const std::string& unit_id, const std::string& created_text,
                            const std::string& device_name, const std::string& caption = {});
    void add_progress(const std::string& name, ClipState state, const std::string& error = {});
    void sign_in();
};

}  // namespace merovane::testing
