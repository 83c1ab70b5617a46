/*
 * Builds an ImportWindow on folders inside a temporary directory and fills it with recordings,
 * progress entries and a site profile without running a job. The helpers write straight into the
 * window's fields, so the list and the buttons follow once a test calls refresh_recordings or
 * update_controls. add_recording also writes the recording's files to disk and returns its own
 * copy of the record; changing that copy does not change the window's.
 */
#include "window_fixture.h"

#include <QDateTime>

#include <filesystem>

namespace merovane::testing {

void use_test_assets() {
    set_asset_directory(MEROVANE_ASSET_DIR);
}

WindowFixture::WindowFixture() {
    use_test_assets();
    WindowOptions options;
    // Nothing is written to this path here, so the window starts without a stored site, and a test
    // that needs one calls sign_in.
    options.profile_path = dir.path() / "settings" / "site.json";
    options.data_root = dir.path() / "data";
    window = std::make_unique<ImportWindow>(std::move(options));
}

Recording WindowFixture::add_recording(const std::string& unit_id, const std::string& created_text,
                                       const std::string& device_name, const std::string& caption) {
    namespace fs = std::filesystem;
    // A complete library folder, as an import leaves it: the sample video (a real, playable file: the
    // preview refuses anything else) and metadata that tells its true length, so the list, the player and a
    // re-read of the folder all agree.
    Recording record;
    record.unit_id = unit_id;
    record.path = dir.path() / "data" / "recordings" / unit_id;
    record.created_text = created_text;
    record.sort_key = created_text;
    record.duration_text = "0:00:03";
    record.duration_ms = SAMPLE_DURATION_MS;
    record.caption = caption;
    record.preview_path = record.path / "rgb.mp4";
    fs::create_directories(record.path);
    fs::copy_file(fs::path(MEROVANE_MEDIA_DIR) / "darida_rgb.mp4", record.preview_path,
                  fs::copy_options::overwrite_existing);
    write_file(record.path / "frames.jsonl", "{\"frame\":0}\n");
    write_file(record.path / "imu.jsonl", "{\"t\":0}\n");
    // The text is read as local time and stored in UTC: in a zone nine hours ahead, 2026/09/10
    // 18:58:32 becomes 2026-09-10T09:58:32.000Z.
    const QDateTime local =
        QDateTime::fromString(QString::fromStdString(created_text), "yyyy/MM/dd HH:mm:ss");
    Json metadata{{"schema", "merovane.darida.raw.v1"},
                  {"files", {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"}},
                  {"created_at", local.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toStdString()},
                  {"actual_duration_ms", SAMPLE_DURATION_MS},
                  {"unit_id", unit_id},
                  {"site_id", "site1"}};
    if (!caption.empty()) metadata["title"] = caption;
    write_file(record.path / "metadata.json", metadata.dump(2));
    // Summed after metadata.json is written, so the size covers all four files. The record must be
    // complete before it is copied into the window's list below.
    for (const auto& entry : fs::directory_iterator(record.path)) record.size_bytes += entry.file_size();
    window->all_records.push_back(record);
    window->recording_names[unit_id] = device_name;
    ClipProgress progress;
    progress.name = device_name;
    progress.state = ClipState::ready;
    progress.path = record.path;
    window->progress_states.set(progress);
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
    // Signed in, the window no longer asks the person to sign in.
    window->status_label->setText(QString());
}

}  // namespace merovane::testing
