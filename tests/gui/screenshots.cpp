// Renders the window in its main states on a real display (run under xvfb-run) and writes one PNG per state
// into the folder given as the only argument.
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QScreen>
#include <QTest>

#include <cstdio>

#include "desktop/branding.h"
#include "desktop/video_preview.h"
#include "window_fixture.h"

using merovane::ClipState;
using merovane::testing::WindowFixture;

namespace {

// Counts back from the current date, so rows meant for today or yesterday keep that place whenever
// the program runs. Run on 2026-03-01, day(1, "23:59:30") gives "2026/02/28 23:59:30". The time is
// appended as given and must already read HH:MM:SS.
std::string day(int back, const char* time) {
    return QDate::currentDate().addDays(-back).toString("yyyy/MM/dd").toStdString() + " " + time;
}

// Draws the widget tree itself rather than reading the display. The wait lets pending layout and
// painting run before the grab. A failed write is printed and returned, not fatal, and the folder
// must already exist because saving doesn't create it.
bool save(merovane::ImportWindow& window, const QString& folder, const char* name) {
    window.show();
    QTest::qWait(150);
    const QString path = folder + "/" + name + ".png";
    const bool ok = window.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// The preview's picture lives in a native child window, so the shot is taken from the display, not the
// widget.
bool save_playing(merovane::ImportWindow& window, const QString& folder, const char* name) {
    window.show();
    merovane::VideoPreview& preview = *window.preview;
    // Waiting by position rather than by playback state proves that the clock really moves.
    // qWaitFor handles events meanwhile, which the player needs to advance. After 15 s without
    // success the function goes on, so the report below is still printed.
    const bool playing = QTest::qWaitFor([&] { return preview.player()->position() > 1200; }, 15000);
    if (!playing) {
        std::printf("player state %d status %d error %s; audio state %d status %d; message %s\n",
                    int(preview.player()->playbackState()), int(preview.player()->mediaStatus()),
                    qPrintable(preview.player()->errorString()), int(preview.audio_player()->playbackState()),
                    int(preview.audio_player()->mediaStatus()), qPrintable(preview.message()->text()));
    }
    preview.toggle_playback();  // paused, so the picture and the clock agree in the shot
    // Gives the pause time to take effect and the last picture time to reach the display, whose
    // pixels are read next.
    QTest::qWait(300);
    const QString path = folder + "/" + name + ".png";
    // The short circuit means nothing is written when playback never got past 1200 ms: the path is
    // then printed with FAILED, and a picture left there by an earlier run stays as it was.
    const bool ok = playing && window.screen()->grabWindow(window.winId()).save(path);
    std::printf("%s %s (video %s, position %lld ms, sound %s)\n", ok ? "wrote" : "FAILED", qPrintable(path),
                preview.video_path() ? preview.video_path()->filename().string().c_str() : "none",
                static_cast<long long>(preview.player()->position()),
                preview.audio_path() ? "separate" : (preview.player()->hasAudio() ? "embedded" : "none"));
    return ok;
}

// A well-formed unit id of the fixture's site, so a re-read of the library (after an upload) finds the
// recording again.
std::string unit(int n) {
    // The number goes in twice, so unit(3) is "unit_site1_20260910T185832073Z_ABCDEFG3". Keep it
    // to one digit: 10 would lengthen both the time part and the tail. The date inside the id is
    // fixed and has nothing to do with the day() passed beside it.
    return "unit_site1_20260910T18583207" + std::to_string(n) + "Z_ABCDEFG" + std::to_string(n);
}

// Adds five recordings, four dated from today and one on a fixed day in 2025. Recordings added
// earlier by the caller stay and are sorted in with them.
void fill_library(WindowFixture& f) {
    // Two recordings of the same hour, told apart by their titles.
    f.add_recording(unit(1), day(0, "09:05:12"), "rec-1", "朝の点検・ラインA 検品作業の記録");
    f.add_recording(unit(2), day(0, "10:41:03"), "rec-2", "午前の清掃");
    f.add_recording(unit(3), day(1, "23:59:30"), "rec-3");
    f.add_recording(unit(4), day(2, "14:20:00"), "rec-4");
    f.add_recording(unit(5), "2025/11/02 08:00:00", "rec-5");
    // Sorts ascending by sort_key. Later states take front() and back() of this vector, so the
    // order decides which recording they show as uploading or uploaded.
    std::sort(
        f.window->all_records.begin(), f.window->all_records.end(),
        [](const merovane::Recording& a, const merovane::Recording& b) { return a.sort_key < b.sort_key; });
}

}  // namespace

// Returns 2 for a wrong call, 1 if at least one picture failed and 0 otherwise.
int main(int argc, char** argv) {
    // Built before the argument count is checked: Qt takes the options it knows, such as
    // -platform, out of argc and argv, so the check sees only what is left for this program.
    QApplication app(argc, argv);
    QApplication::setWindowIcon(merovane::app_icon());
    if (argc != 2) {
        std::fprintf(stderr, "usage: screenshots FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // Creates missing parent folders too, and an existing folder is fine. If the folder can't be
    // made, the saves below report it.
    QDir().mkpath(folder);
    bool ok = true;
    {
        // Every state gets a fixture of its own that ends with its block, so sign-in, rows and
        // flags set for one picture can't show up in the next.
        WindowFixture f;
        // Unlike &&, &= still runs the right side after an earlier failure, so one bad picture
        // doesn't stop the others, yet the result stays false.
        ok &= save(*f.window, folder, "1-signed-out");
    }
    {
        WindowFixture f;
        f.sign_in();
        f.window->device_connected = true;
        f.window->drive_synced = true;
        f.window->set_connection_status("connected");
        f.window->status_label->setText("");
        f.window->refresh_recordings(false);
        ok &= save(*f.window, folder, "2-signed-in-empty");
    }
    {
        WindowFixture f;
        f.sign_in();
        fill_library(f);
        f.add_progress("rec-20250101T000000.000Z", ClipState::incomplete);
        // Named after the current day: a run on 2026-03-01 makes "20260301_073000".
        f.add_progress(QDate::currentDate().toString("yyyyMMdd").toStdString() + "_073000",
                       ClipState::rejected, "映像ファイルが壊れています。読めるファイルをPCに回収しました。");
        f.add_progress("rec-x", ClipState::cleanup_pending, "端末の原本を削除できませんでした。");
        f.window->device_connected = true;
        f.window->drive_synced = true;
        f.window->device_transport = merovane::DeviceTransport{"adb", "3", "SERIAL"};
        f.window->device_root = "/sdcard/Android/data/io.merovane.darida/files/recordings";
        // The key and the name must match what fill_library gave its second recording, unit(2) and
        // "rec-2"; otherwise the source belongs to no row.
        f.window->device_sources[unit(2)] = {"rec-2", nullptr};
        f.window->set_connection_status("connected");
        // The notice the reading that found these rows ends with: its counts add up to the list's.
        merovane::SyncSummary summary;
        // Five from fill_library plus the three add_progress calls above make 5 + 1 + 1 + 1 = 8.
        // Adding or removing an entry means changing these numbers too, or the notice contradicts
        // the list.
        summary.existing = 5;
        summary.incomplete = 1;
        summary.rejected = 1;
        summary.cleanup_pending = 1;
        f.window->status_label->setText(merovane::sync_summary_text(summary, {}));
        f.window->refresh_recordings(false);
        f.window->recording_list->setCurrentRow(1);
        ok &= save(*f.window, folder, "3-list-with-selection");
        // A place counted from 0, not a name: if entries are added or reordered, another row may
        // be selected here and the picture is still written without complaint.
        f.window->recording_list->setCurrentRow(6);
        ok &= save(*f.window, folder, "4-problem-selected");
        // The smallest window: every row still tells its recording apart, every problem reads in full.
        f.window->resize(f.window->minimumSize());
        // Lets the new size reach the list first, so that scrolling to the bottom uses the range
        // of the small window. The selection from the shot before carries over into the next two.
        QTest::qWait(150);
        f.window->recording_list->scrollToBottom();
        ok &= save(*f.window, folder, "4b-problems-at-minimum-size");
        f.window->recording_list->scrollToTop();
        ok &= save(*f.window, folder, "4c-list-at-minimum-size");
    }
    {
        // The smallest window while the queue runs: an upload's percentage beside the verified mark, and a
        // discard waiting for it.
        WindowFixture f;
        f.sign_in();
        fill_library(f);
        merovane::ImportWindow& w = *f.window;
        w.drive_synced = true;
        w.device_connected = true;
        w.set_connection_status("connected");
        // unit(5) goes in first because the lines after start_next() treat it as the running
        // upload, while unit(4) stays behind it. The approval ids come out as "apv_50001" and
        // "apv_40001".
        for (const int n : {5, 4}) {
            w.upload_queue.add(
                merovane::QueuedApproval{unit(n), "apv_" + std::to_string(n) + "0001", std::string(64, 'a')});
        }
        w.upload_queue.start_next();
        w.upload_queue.set_step(unit(5), merovane::QueueStep::uploading, 100);
        // Holds all five recordings, not just the two queued ones. The lookup of unit(5) below
        // uses operator[], which would quietly insert an empty recording if the key were absent.
        for (const auto& record : w.all_records) w.queued_records[record.unit_id] = record;
        w.upload_running = true;
        w.upload_record = w.queued_records[unit(5)];
        w.refresh_recordings(false);
        // Has to come before the discard is made: the next line dereferences selected_recording(),
        // which needs a recording's row to be current.
        w.recording_list->setCurrentRow(2);
        w.pending_discard = merovane::DiscardedItem(*w.selected_recording());
        w.status_label->setText(merovane::DISCARD_AFTER_UPLOAD_NOTICE);
        // The first refresh supplied the rows to select from; this one brings in the discard,
        // which was set only afterwards.
        w.refresh_recordings(false);
        w.resize(w.minimumSize());
        ok &= save(w, folder, "4d-queue-at-minimum-size");
    }
    {
        WindowFixture f;
        f.sign_in();
        fill_library(f);
        f.add_progress("rec-20260101T010203.000Z", ClipState::importing);
        f.add_progress("rec-20260101T020203.000Z", ClipState::verifying);
        f.window->job_kind = "import";
        f.window->busy = true;
        f.window->device_connected = true;
        f.window->upload_running = true;
        // The upload runs beside the import: its record is the first by sort_key, while the two
        // progress entries above belong to the import.
        f.window->upload_record = f.window->all_records.front();
        f.window->set_connection_status("checking");
        f.window->status_label->setText("端末から録画をコピーしています…");
        f.window->progress->show();
        f.window->upload_status_label->setText("Driveへ送信中 42%");
        f.window->upload_status_label->show();
        // Same figure as in the label text above; change both together.
        f.window->upload_progress_bar->setValue(42);
        f.window->upload_progress_bar->show();
        f.window->refresh_recordings(false);
        f.window->animate_loading();
        ok &= save(*f.window, folder, "5-busy");
    }
    {
        WindowFixture f;
        f.sign_in();
        fill_library(f);
        f.window->drive_synced = true;
        f.window->refresh_recordings(false);
        f.window->recording_list->setCurrentRow(1);
        ok &= save_playing(*f.window, folder, "6-preview-darida-playing");
    }
    {
        WindowFixture f;
        f.sign_in();
        merovane::Recording e2 = f.add_recording("unit_e2", day(0, "11:15:00"), "rec-e2");
        const std::filesystem::path media = MEROVANE_MEDIA_DIR;
        // Works by reference on the entry in all_records, since changing a copy would leave the
        // window's own record without its preview paths. copy_file throws if the target exists, so
        // the recording's folder must not hold these two files yet.
        for (auto& record : f.window->all_records) {
            if (record.unit_id != "unit_e2") continue;
            std::filesystem::copy_file(media / "e2_camera0.mp4", record.path / "video.mp4");
            std::filesystem::copy_file(media / "e2_audio.mp4", record.path / "audio.mp4");
            record.preview_path = record.path / "video.mp4";
            record.preview_audio_path = record.path / "audio.mp4";
        }
        f.window->drive_synced = true;
        // Called once the E2 recording is in all_records, so the sort at its end places that one
        // among the other five.
        fill_library(f);
        f.window->refresh_recordings(false);
        f.window->show();
        QTest::qWait(500);
        // Finds the row by its text, because its place depends on the recordings around it. The
        // prefix repeats the day(0, "11:15:00") above, so the two must change together.
        for (int row = 0; row < f.window->recording_list->topLevelItemCount(); ++row) {
            if (f.window->recording_list->topLevelItem(row)->text().startsWith("今日 11:15")) {
                f.window->recording_list->setCurrentRow(row);
            }
        }
        ok &= save_playing(*f.window, folder, "7-preview-e2-playing");
    }
    {
        // A long import: the counter, the bytes of the recording being copied with speed and time left.
        WindowFixture f;
        f.sign_in();
        fill_library(f);
        f.window->drive_synced = true;
        f.window->refresh_recordings(false);
        f.window->busy = true;
        f.window->job_kind = "import";
        f.window->device_connected = true;
        f.window->set_connection_status("connected");
        f.window->progress->show();
        merovane::ClipProgress clip;
        clip.name = "rec-20260101T010203.000Z";
        clip.position = 6;
        clip.total = 7;
        clip.state = ClipState::importing;
        clip.bytes_total = 2147483648ULL;
        clip.bytes_done = 400000000ULL;
        f.window->clip_progress(clip);
        // A speed needs two reports apart in time. Here 70,000,000 bytes in about 1.1 s make
        // roughly 64 MB/s, and the 1,677,483,648 bytes still to copy would take about 26 s.
        QTest::qWait(1100);
        clip.bytes_done = 470000000ULL;
        f.window->clip_progress(clip);
        ok &= save(*f.window, folder, "8-import-progress");
    }
    {
        // After an upload: the lasting outcome line with the way to the Drive folder.
        WindowFixture f;
        f.sign_in();
        fill_library(f);
        f.window->drive_synced = true;
        f.window->refresh_recordings(false);
        // The window is first put in the state of a running upload, because upload_finished is
        // called directly and no upload ran. The record and the unit id in the result must name
        // the same recording, hence back() in both.
        f.window->upload_running = true;
        f.window->upload_record = f.window->all_records.back();
        f.window->upload_had_source = true;
        f.window->upload_file_count = 4;
        f.window->upload_finished(
            merovane::UploadResult{f.window->all_records.back().unit_id, "folder", 1000}, QString(), false,
            QString(), false);
        ok &= save(*f.window, folder, "9-uploaded-outcome");
    }
    return ok ? 0 : 1;
}
