#include "window_fixture.h"

#include <filesystem>

namespace merovane::testing {

void use_test_assets() {
    set_asset_directory(MEROVANE_ASSET_DIR);
}

WindowFixture::WindowFixture() {
    use_test_assets();
    WindowOptions options;
    options.profile_path = dir.path() / "settings" / "site.json";
    options.data_root = dir.path() / "data";
    window = std::make_unique<ImportWindow>(std::move(options));
}

Recording WindowFixture::add_recording(const std::string& unit_id, const std::string& created_text,
                                       const std::string& device_name) {
    Recording record;
    record.unit_id = unit_id;
    record.path = dir.path() / "data" / "recordings" / unit_id;
    record.created_text = created_text;
    record.sort_key = created_text;
    record.duration_text = "0:02:14";
    record.duration_ms = 134000;
    record.size_bytes = 187ULL << 20;
    // A real, playable file: the preview refuses paths that do not lead to a regular file.
    record.preview_path = record.path / "preview.mp4";
    std::filesystem::create_directories(record.path);
    std::filesystem::copy_file(std::filesystem::path(MEROVANE_MEDIA_DIR) / "darida_rgb.mp4",
                               record.preview_path, std::filesystem::copy_options::overwrite_existing);
    window->all_records.push_back(record);
    window->recording_names[unit_id] = device_name;
    add_progress(device_name, ClipState::ready);
    return record;
}

void WindowFixture::add_progress(const std::string& name, ClipState state, const std::string& error) {
    ClipProgress progress;
    progress.name = name;
    progress.state = state;
    progress.error = error;
    window->progress_states.set(progress);
}

void WindowFixture::sign_in() {
    window->profile = SiteProfile{"site1", "東京第一工場", "https://service.invalid"};
    window->site_label->setText("東京第一工場");
}

}  // namespace merovane::testing
