/*
 * Drives an ImportWindow through its own fields and methods and checks what its labels, buttons,
 * list and preview then show. Apart from the notice label test, each test makes its own
 * WindowFixture, so no state passes from one test to the next. A test sets fields such as busy,
 * job_kind, upload_running or device_root as a running job would leave them, then calls a report
 * method (clip_progress, upload_progress, the _finished methods) or refresh_recordings, which
 * rebuilds the rows and the controls from those fields. Where work is queued or timed, the test
 * lets events run before it looks.
 */
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "desktop/notice_label.h"
#include "desktop/recording_list.h"
#include "desktop/video_preview.h"
#include "e2/usb_device.h"
#include "window_fixture.h"

namespace merovane {

using testing::WindowFixture;

namespace {

// Times relative to the real today, since the labels compare with the clock.
std::string day(int back, const char* time) {
    // The result has the yyyy/MM/dd HH:mm:ss form that add_recording parses. day(1, "09:00:00") is
    // yesterday at nine, which the list titles 昨日 09:00.
    return QDate::currentDate().addDays(-back).toString("yyyy/MM/dd").toStdString() + " " + time;
}
// An E2 folder name, written by the E2's clock in UTC, for a shooting time of today at `hhmmss` local time.
std::string e2_name(const char* hhmmss) {
    // In a zone nine hours ahead of UTC, e2_name("081500") gives yesterday's date followed by
    // _231500. The window turns that back into local time, so the tests can expect 今日 08:15 in any
    // zone.
    const QDateTime local(QDate::currentDate(), QTime::fromString(hhmmss, "HHmmss"));
    return local.toUTC().toString("yyyyMMdd_HHmmss").toStdString();
}

}  // namespace

// Qt Test finds the private slots through the meta-object and runs each one without arguments as a
// test, in the order they are declared. A helper added to that section would be run as a test too,
// which is why the helpers here are lambdas or free functions.
class WindowTest : public QObject {
    Q_OBJECT

  private slots:
    void byte_text_and_upload_progress() {
        // The values sit on the borders between units: 1023 is still counted in bytes, 1536 / 1024
        // gives 1.5 KB with one decimal, and from 1073741824 on the text is in GB with two
        // decimals, so 1610612736 reads 1.50 GB.
        const std::pair<std::uint64_t, const char*> sizes[] = {
            {0, "0 B"},          {1023, "1023 B"},        {1536, "1.5 KB"},
            {1048576, "1.0 MB"}, {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"}};
        for (const auto& [value, text] : sizes) QCOMPARE(byte_text(value), QString(text));

        WindowFixture f;
        ImportWindow& w = *f.window;
        f.sign_in();
        const Recording record = f.add_recording("unit_site1_20260910T185832079Z_ABCDEFGH",
                                                 "2026/09/10 18:58:32", "rec-20260910T185832.079Z");
        // These two fields make the window treat an upload as under way. Reports are matched
        // against upload_record by unit id, so without the record the reports below would not be
        // taken as this upload's.
        w.upload_running = true;
        w.upload_record = record;
        // The reports go to one window in this order, as one upload would send them. 1536 of
        // 1073741824 bytes is far below one percent and shows as 0%, while 2000 of 1000 is held to
        // 100% and to 1000 B / 1000 B, so a count past the total never shows.
        struct Case {
            const char* state;
            std::uint64_t uploaded, total;
            const char* detail;
            // A maximum of 0 puts a QProgressBar into its busy look without a percentage. The
            // value has no meaning then, so -1 in bar_value tells the loop to skip that check.
            int bar_max, bar_value;
        } cases[] = {
            {"verifying", 0, 0, "録画を確認中", 0, -1},
            {"uploading", 1536, 1073741824, "アップロード中 0% · 1.5 KB / 1.00 GB", 100, 0},
            {"uploading", 2000, 1000, "アップロード中 100% · 1000 B / 1000 B", 100, 100},
            {"verifying_remote", 1000, 1000, "保存結果を確認中 · 1000 B / 1000 B", 100, 100},
            {"cleaning_device", 1000, 1000, "端末の原本を照合して削除しています…", 100, 100},
        };
        w.status_label->setText("録画を確認中 1 / 3");  // an import's counter beside the upload
        for (const Case& c : cases) {
            w.upload_progress(UploadProgress{record.unit_id, c.state, c.uploaded, c.total, {}});
            // Said once, under the approve button: the notice line keeps the import's counter.
            QCOMPARE(w.status_label->text(), QString("録画を確認中 1 / 3"));
            QCOMPARE(w.upload_status_label->text(), QString("2026/09/10 18:58:32 — ") + c.detail);
            QCOMPARE(w.upload_progress_bar->maximum(), c.bar_max);
            if (c.bar_value >= 0) QCOMPARE(w.upload_progress_bar->value(), c.bar_value);
        }
        // By the end of the sequence, past the check of the stored files and into the cleaning of
        // the device, the window has noted that the upload is saved.
        QVERIFY(w.upload_saved);
        // Another recording's report changes nothing.
        w.upload_progress(UploadProgress{"unit_other", "uploading", 1, 2, {}});
        QCOMPARE(w.upload_status_label->text(),
                 QString("2026/09/10 18:58:32 — 端末の原本を照合して削除しています…"));

        // Over a second of reports the speed and the time left join the sizes.
        w.upload_progress(UploadProgress{record.unit_id, "uploading", 0, 4 * 1048576, {}});
        QTest::qWait(1100);
        w.upload_progress(UploadProgress{record.unit_id, "uploading", 1048576, 4 * 1048576, {}});
        const QString detail = w.upload_status_label->text();
        // About 1 MB in a little over a second leaves 3 MB, so some three seconds remain. The
        // exact speed and time depend on how long the wait really took, so only the fixed start of
        // the text and the words around the numbers are compared.
        QVERIFY2(detail.startsWith("2026/09/10 18:58:32 — アップロード中 25% · 1.0 MB / 4.0 MB・") &&
                     detail.contains("/秒・残り約 "),
                 qPrintable(detail));
    }

    // What an import says while it runs: the counter over the session, and below it the current step or the
    // bytes copied of the recording; the bar moves inside a recording too.
    void import_notice_shows_the_counter_and_the_copy() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        f.sign_in();
        // The notice is built from these fields together with the latest clip report, so they are
        // set before the first log line, as a running import would have them.
        w.busy = true;
        w.job_kind = "import";
        w.show_log("端末の録画を一覧にしています…（3 / 60）");  // nothing reported yet: the line itself
        QCOMPARE(w.status_label->text(), QString("端末の録画を一覧にしています…（3 / 60）"));
        ClipProgress clip;
        clip.name = "rec-20260910T185832.079Z";
        clip.position = 2;
        clip.total = 4;
        clip.state = ClipState::discovering;
        w.clip_progress(clip);
        // No bytes have been reported yet, so the log line is shown under the counter. Once
        // clip_progress brings byte counts, the copy text takes that second line instead.
        w.show_log("録画 2/4：録画データをコピーしています…（1/4）");
        QCOMPARE(w.status_label->text(),
                 QString("録画を確認中 2 / 4\n録画 2/4：録画データをコピーしています…（1/4）"));
        // Each recording is worth 100 steps of the bar, so four make 400. Recording 2 starts at (2
        // - 1) * 100 = 100, and the copied share is added to that: 536870912 of 2147483648 bytes
        // is a quarter, giving 125, and 1073741824 is half, giving 150.
        QCOMPARE(w.progress->maximum(), 400);
        QCOMPARE(w.progress->value(), 100);
        clip.state = ClipState::importing;
        clip.bytes_total = 2147483648ULL;
        clip.bytes_done = 536870912ULL;
        w.clip_progress(clip);
        QCOMPARE(w.status_label->text(), QString("録画を確認中 2 / 4\nコピー中 512.0 MB / 2.00 GB"));
        QCOMPARE(w.progress->value(), 125);
        // The speed needs more than a second between two byte counts. Before this wait the notice
        // shows the sizes alone; after it the speed and the time left are added.
        QTest::qWait(1100);
        clip.bytes_done = 1073741824ULL;
        w.clip_progress(clip);
        const QString text = w.status_label->text();
        QVERIFY2(text.startsWith("録画を確認中 2 / 4\nコピー中 1.00 GB / 2.00 GB・") &&
                     text.contains("/秒・残り約 "),
                 qPrintable(text));
        QCOMPARE(w.progress->value(), 150);
        // A ready recording counts in full, whatever its last byte count was: the bar goes from
        // 150 to 2 * 100 = 200, where recording 3 would begin.
        clip.state = ClipState::ready;
        w.clip_progress(clip);
        QCOMPARE(w.progress->value(), 200);
    }

    // The outcome of an upload stays, with the way to the site's Drive folder, until the person acts again;
    // later notices show below it.
    void upload_outcome_lasts_until_the_next_action() {
        // had_source tells whether the original could be reached on a device during the upload;
        // the two error texts and local_kept are handed to upload_finished. A text in
        // cleanup_error, or a PC copy that was kept, replaces the usual notice, but the recording
        // is in Drive all the same, so the link still shows. Only the failed and the cancelled
        // rows go without it.
        struct Case {
            const char* label;
            bool had_source;
            const char* error;
            const char* cleanup_error;
            bool local_kept;
            const char* notice;
            bool drive_link;
            bool cancelled = false;
        } cases[] = {
            {"retired", true, "", "", false,
             "今日 09:00 の録画をGoogle "
             "Driveに保存しました（4ファイル・照合済み）。端末とPCのコピーを削除しました。",
             true},
            {"no device", false, "", "", false,
             "今日 09:00 の録画をGoogle "
             "Driveに保存しました（4ファイル・照合済み）。PCのコピーを削除しました。"
             "端末上の原本は、次の接続時に照合して削除します。",
             true},
            {"clean-up failed", true, "",
             "アップロードは完了しました。端末からの削除は、次の接続で再試行します。", false,
             "アップロードは完了しました。端末からの削除は、次の接続で再試行します。", true},
            {"pc copy kept", true, "", "", true,
             "PCのコピーを削除できませんでした。次の接続時に再確認します。", true},
            {"failed", true, "Google Driveへ送信できませんでした。", "", false,
             "Google Driveへ送信できませんでした。", false},
            {"cancelled", true, "", "", false, UPLOAD_CANCELLED_TEXT, false, true},
        };
        for (const Case& c : cases) {
            WindowFixture f;
            ImportWindow& w = *f.window;
            f.sign_in();
            const Recording record = f.add_recording("unit_a", day(0, "09:00:00"), "rec-a");
            w.refresh_recordings(false);
            w.upload_running = true;
            w.upload_record = record;
            w.upload_had_source = c.had_source;
            w.upload_file_count = 4;
            // The upload line is given text and shown first, so that the check below proves
            // upload_finished hides it, not that it was hidden from the start.
            w.upload_status_label->setText("今日 09:00 — アップロード中 99%");
            w.upload_status_label->show();
            const bool failed = std::string(c.error).size() > 0 || c.cancelled;
            // A default-made UploadOutcome carries no result and stands for an upload that did not
            // complete. The cancelled flag is passed apart from the error text, because a
            // cancelled upload has an empty error and still needs its own notice.
            w.upload_finished(
                failed ? UploadOutcome() : UploadOutcome(UploadResult{"unit_a", "folder1", 1000}), c.error,
                c.cancelled, c.cleanup_error, c.local_kept);
            // isHidden() reads the widget's own hidden flag. isVisible() would be false for every
            // widget here, since this test never shows the window.
            QVERIFY2(!w.status_label->isHidden(), c.label);
            QCOMPARE(w.status_label->text(), QString(c.notice));
            // Said once: the upload line, which tells what an upload is doing, goes with the upload.
            QVERIFY2(w.upload_status_label->isHidden(), c.label);
            QVERIFY2(w.outcome_drive_button->isHidden() == !c.drive_link, c.label);
            // The rest holds for saved uploads alone: their recording leaves the list and their
            // notice lasts. The loop below accepts an empty list as well as rows that carry no
            // path.
            if (failed) continue;
            for (int row = 0; row < w.recording_list->count(); ++row)  // the recording's row has left
                QVERIFY2(w.recording_list->item(row)->data(PATH_ROLE).toString().isEmpty(), c.label);
            // A later notice shows below the outcome, which stays.
            w.show_log("E2からWi-Fiで録画を受信しました。");
            QCOMPARE(w.status_label->text(), QString(c.notice) + "\nE2からWi-Fiで録画を受信しました。");
            // The person's next action ends it.
            w.connect_button->click();
            QVERIFY2(w.outcome_drive_button->isHidden(), c.label);
            QCOMPARE(w.status_label->text(), QString("E2からWi-Fiで録画を受信しました。"));
        }
    }

    // The selected row's preview shows the length the row shows before the player has measured the file,
    // and while the row's discard runs, says so; a discard that failed gives the picture back.
    void preview_follows_the_selected_row_and_its_discard() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        f.sign_in();
        const Recording a = f.add_recording("unit_a", day(0, "09:00:00"), "rec-a");
        const Recording b = f.add_recording("unit_b", day(0, "10:00:00"), "rec-b");
        // This name has a progress entry but no recording in all_records, so it becomes a problem
        // row. The last part of the test uses it.
        f.add_progress("rec-20250101T000000.000Z", ClipState::incomplete);
        w.device_transport = DeviceTransport{"adb", "3", "SERIAL"};
        w.device_root = "/sdcard/Android/data/io.merovane.darida/files/recordings";
        w.refresh_recordings(false);
        VideoPreview& p = *w.preview;
        // Walks the rows from the top and makes each one current until the condition holds,
        // leaving that row selected. When no row fits, it returns false and the last row stays
        // current. The condition is asked after each move because selected_recording() and
        // selected_problem() answer for the current row.
        const auto select = [&](const std::function<bool()>& is_it) {
            for (int row = 0; row < w.recording_list->topLevelItemCount(); ++row) {
                w.recording_list->setCurrentRow(row);
                if (is_it()) return true;
            }
            return false;
        };
        // The condition returned here refers to the recording passed in and does not copy it, so
        // the argument must be a variable that outlives the condition, as a and b do.
        const auto selected_is = [&](const Recording& r) {
            return [&] { return w.selected_recording() && w.selected_recording()->unit_id == r.unit_id; };
        };
        QVERIFY(select(selected_is(a)));
        // No event has run: the player has not measured anything yet.
        QCOMPARE(p.length_label()->text(), QString("00:03"));
        QVERIFY(w.recording_list->currentItem()->text().contains("00:03"));

        const QString discarding = "この録画を削除しています…";
        w.busy = true;
        w.job_kind = "discard";
        // busy, job_kind and running_discard together describe a discard under way. The window
        // shows it at the next refresh_recordings, which finds the row by the item stored here.
        w.running_discard = DiscardedItem(a);
        w.refresh_recordings(false);
        QCOMPARE(w.selected_recording()->unit_id, a.unit_id);  // the row stays selected
        QVERIFY(!p.video_path());                              // the picture let go of the files
        QCOMPARE(p.empty()->text(), discarding);
        QCOMPARE(p.length_label()->text(), QString("--:--"));
        // Another row plays as ever; back on the discarded row, the preview says what happens again.
        QVERIFY(select(selected_is(b)));
        QCOMPARE(p.video_path(), std::optional(b.preview_path));
        QVERIFY(select(selected_is(a)));
        QCOMPARE(p.empty()->text(), discarding);

        // The error text marks the discard as failed. The recording is still there, so the same
        // row stays selected and its video is loaded again.
        w.discard_finished(DiscardedItem(a), "端末上の録画を削除できませんでした。", false);
        QCOMPARE(w.selected_recording()->unit_id, a.unit_id);
        QCOMPARE(p.video_path(), std::optional(a.preview_path));

        // A problem row's discard is told the same way, and its own text comes back when it failed.
        QVERIFY(select([&] { return w.selected_problem().has_value(); }));
        // The row's own text is kept to compare with after the failed discard. The next check
        // makes sure it differs from the discard message, since otherwise the last comparison
        // would prove nothing.
        const QString problem_text = p.empty()->text();
        QVERIFY(problem_text != discarding);
        w.busy = true;
        w.job_kind = "discard";
        w.running_discard = DiscardedItem(*w.selected_problem());
        w.refresh_recordings(false);
        QCOMPARE(p.empty()->text(), discarding);
        w.discard_finished(*w.running_discard, "端末上の録画を削除できませんでした。", false);
        QCOMPARE(p.empty()->text(), problem_text);
    }

    // A discard's outcome survives the re-read it starts, and the run's summary line stays below it.
    void discard_outcome_and_the_summary_line_stay() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        f.sign_in();
        const Recording record = f.add_recording("unit_a", day(0, "09:00:00"), "rec-a");
        w.busy = true;
        w.job_kind = "discard";
        // An empty error text means the discard worked. Its outcome is set as the lasting line of
        // the notice, which is why the later setText adds to it and does not replace it.
        w.discard_finished(DiscardedItem(record), QString(), true);
        QCOMPARE(w.status_label->text(), QString("録画を削除しました。"));
        QVERIFY(w.outcome_drive_button->isHidden());
        // The re-read the discard starts, as it reports and ends.
        w.busy = true;
        w.job_kind = "import";
        w.status_label->setText("USB接続を確認しています…");
        QCOMPARE(w.status_label->text(), QString("録画を削除しました。\nUSB接続を確認しています…"));
        // existing is the count shown as 取り込み済み. The other counts stay at zero, so no extra
        // sentence follows the summary.
        auto summary = std::make_shared<SyncSummary>();
        summary->existing = 1;
        w.import_finished(summary, QString(), false);
        QCOMPARE(
            w.status_label->text(),
            QString(
                "録画を削除しました。\n録画の確認が終わりました（新規 0 件・取り込み済み 1 件・要確認 0 件・"
                "Drive保存済みで端末から削除 0 件）"));

        // 要確認 counts every problem row the run leaves, an original that could not be retired included.
        struct Case {
            // 要確認 is incomplete + rejected + failed + cleanup_pending: the third row gives 0 + 1 +
            // 2 + 0 = 3 and the fourth 1 + 1 + 0 + 1 = 3. After the counts, a sentence joined with
            // ／ follows for each of these four that is not zero, in that same order.
            int imported, existing, incomplete, rejected, failed, cleaned, cleanup_pending;
            const char* text;
        } cases[] = {
            {0, 0, 0, 0, 0, 0, 0,
             "録画の確認が終わりました（新規 0 件・取り込み済み 0 件・要確認 0 "
             "件・Drive保存済みで端末から削除 0 件）"},
            {2, 3, 1, 0, 0, 4, 0,
             "録画の確認が終わりました（新規 2 件・取り込み済み 3 件・要確認 1 "
             "件・Drive保存済みで端末から削除 4 件）"
             " ／ 保存未完了 1 件。不要な録画は選んで削除できます。"},
            {0, 0, 0, 1, 2, 0, 0,
             "録画の確認が終わりました（新規 0 件・取り込み済み 0 件・要確認 3 "
             "件・Drive保存済みで端末から削除 0 件）"
             " ／ 取込対象外 1 件。残存データと診断記録をPCへ回収しました。 ／ 取り込みエラー 2 件"},
            {0, 5, 1, 1, 0, 0, 1,
             "録画の確認が終わりました（新規 0 件・取り込み済み 5 件・要確認 3 "
             "件・Drive保存済みで端末から削除 0 件）"
             " ／ 保存未完了 1 件。不要な録画は選んで削除できます。"
             " ／ 取込対象外 1 件。残存データと診断記録をPCへ回収しました。"
             " ／ 端末上の原本を自動削除できなかった録画があります。端末を接続すると再試行します。"},
        };
        for (const Case& c : cases) {
            // The click has to come before the summary. The lasting 録画を削除しました。 would otherwise
            // stand above the first text and make the comparison fail.
            w.connect_button->click();  // an action of the person: the outcome goes
            w.busy = true;
            w.job_kind = "import";
            auto s = std::make_shared<SyncSummary>();
            s->imported = c.imported;
            s->existing = c.existing;
            s->incomplete = c.incomplete;
            s->rejected = c.rejected;
            s->failed = c.failed;
            s->cleaned = c.cleaned;
            s->cleanup_pending = c.cleanup_pending;
            w.import_finished(s, QString(), false);
            QVERIFY(!w.status_label->isHidden());
            QCOMPARE(w.status_label->text(), QString(c.text));
        }
    }

    void reports_of_a_superseded_import_are_dropped() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        f.sign_in();
        // Reports carry the number of the attempt that sent them, and the window takes those that
        // match import_attempt. With 3 as the current attempt, the three reports numbered 2 come
        // from an import that was replaced.
        w.import_attempt = 3;
        ClipProgress clip;
        clip.name = "rec-20260910T185832.079Z";
        clip.state = ClipState::error;
        emit w.signals_hub->clip(2, clip);
        emit w.signals_hub->import_log(2, "古い取り込みの記録");
        emit w.signals_hub->drive_checked(2, {}, "古いエラー");
        emit w.signals_hub->clip(3, clip);
        // Runs whatever the hub has queued before the window is examined. The name in
        // progress_states shows that the report of attempt 3 arrived; the empty completion_error
        // and the unchanged notice show that the older log line and Drive error did not.
        QCoreApplication::processEvents();
        QCOMPARE(w.progress_states.order(), std::vector<std::string>{clip.name});
        QVERIFY(w.completion_error.empty());
        QVERIFY(w.status_label->text() != "古い取り込みの記録");
        // A clip reported in state error also has its name put among the blocked ones, which is
        // what turns a library row of that name into a problem row.
        QVERIFY(w.blocked_names.count(clip.name));
    }

    // The fixture's settings path holds no file and sign_in is not called, so this is the state of
    // a first start: the site menu can be used, while the actions on a device, an upload or Drive
    // are off.
    void starts_signed_out_asking_for_login() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        QCOMPARE(w.windowTitle(), QString("Merovane Importer"));
        QCOMPARE(w.size(), QSize(1180, 680));
        QCOMPARE(w.minimumSize(), QSize(840, 560));
        QVERIFY(!w.status_label->isHidden());
        QCOMPARE(w.status_label->text(), QString(SIGNED_OUT_NOTICE));
        QCOMPARE(phase_value(w.screen_state().phase), "signed_out");
        QVERIFY(w.site_label->isEnabled());
        QVERIFY(!w.connect_button->isEnabled());
        QVERIFY(!w.upload_button->isEnabled());
        QCOMPARE(w.upload_button->toolTip(), QString(LOGIN_TOOLTIP));
        QVERIFY(!w.drive_button->isEnabled());
        QVERIFY(!w.discard_button->isEnabled());
        QVERIFY(w.cancel_upload_button->isHidden());
        QVERIFY(!w.previous_button->isEnabled() && !w.next_button->isEnabled());
        QCOMPARE(w.connection_label->text(), QString("未接続"));
        QCOMPARE(w.count_label->text(), QString("撮影データ 0 件"));
        // findChild looks a widget up by its objectName, so renaming one of these in the window
        // fails here with the missing name as the message.
        for (const char* name :
             {"header", "title", "siteMenu", "connectionStatus", "iconAction", "status", "recordingRail",
              "count", "recordingTitle", "approvalTitle", "reviewGuide", "upload", "muted"}) {
            QVERIFY2(w.findChild<QWidget*>(name) != nullptr, name);
        }
    }

    // Every control across the phases, with a reviewable recording selected that is still on the device.
    void controls_follow_the_phase() {
        // The first fields are the state put into the window; the seven from connect to cancel are
        // the expected enabled states, written as 0 and 1. Rows that differ in one field show what
        // a control depends on: ready and ready_unsynced differ in drive_synced and thus in
        // approve, disconnected and ready differ in connected and thus in discard.
        struct Row {
            const char* label;
            bool profile;
            const char* job;
            bool connected, uploading, switching, closing, drive_synced;
            bool connect, site, approve, discard, folder, drive, cancel;
        } rows[] = {
            {"signed_out", false, nullptr, true, false, false, false, true, 0, 1, 0, 0, 1, 0, 0},
            {"authenticating", false, "login", false, false, false, false, true, 0, 0, 0, 0, 1, 0, 0},
            {"disconnected", true, nullptr, false, false, false, false, true, 1, 1, 1, 0, 1, 1, 0},
            {"ready", true, nullptr, true, false, false, false, true, 1, 1, 1, 1, 1, 1, 0},
            {"ready_unsynced", true, nullptr, true, false, false, false, false, 1, 1, 0, 1, 1, 1, 0},
            {"connecting", true, "import", false, false, false, false, true, 0, 1, 0, 0, 1, 1, 0},
            {"copying", true, "import", true, false, false, false, true, 0, 1, 1, 1, 1, 1, 0},
            // Approving goes on while an upload runs: the approval waits in the upload queue. A discard is
            // confirmed then and waits for the upload's end.
            {"copying_and_approving", true, "import", true, true, false, false, true, 0, 1, 1, 1, 1, 1, 1},
            {"approving", true, "upload", true, true, false, false, true, 0, 1, 1, 1, 1, 1, 1},
            {"deleting", true, "discard", true, false, false, false, true, 0, 1, 0, 0, 1, 1, 0},
            {"switching", true, nullptr, true, false, true, false, true, 0, 1, 0, 0, 1, 1, 0},
            {"closing", true, nullptr, true, false, false, true, true, 0, 0, 0, 0, 0, 0, 0},
        };
        for (const Row& row : rows) {
            WindowFixture f;
            ImportWindow& w = *f.window;
            const Recording record = f.add_recording("unit_a", day(0, "09:00:00"), "rec-a");
            // Ties the recording to its name on the device, which makes it one whose original is
            // still there. Discarding it therefore needs the device: the button is off in the
            // disconnected row and on in the ready row.
            w.device_sources["unit_a"] = {"rec-a", nullptr};
            if (row.profile) f.sign_in();
            if (row.job) w.job_kind = row.job;
            w.device_connected = row.connected;
            w.upload_running = row.uploading;
            // A profile waiting to be taken over is what puts the window into the switching phase;
            // the current profile stays in place meanwhile.
            if (row.switching) w.pending_profile = SiteProfile{"site2", "大阪", "https://service.invalid"};
            w.closing = row.closing;
            w.drive_synced = row.drive_synced;
            w.refresh_recordings(false);
            QVERIFY2(w.selected_recording().has_value(), row.label);
            // The label doubles as the expected phase name. For ready_unsynced only its first five
            // characters, ready, are compared; 64 is longer than any label, so substr returns the
            // others whole.
            QCOMPARE(phase_value(w.screen_state().phase),
                     std::string_view(row.label).substr(
                         0, std::string_view(row.label) == "ready_unsynced" ? 5 : 64));
            QVERIFY2(w.connect_button->isEnabled() == row.connect, row.label);
            QVERIFY2(w.site_label->isEnabled() == row.site, row.label);
            QVERIFY2(w.upload_button->isEnabled() == row.approve, row.label);
            QVERIFY2(w.discard_button->isEnabled() == row.discard, row.label);
            QVERIFY2(w.folder_button->isEnabled() == row.folder, row.label);
            QVERIFY2(w.drive_button->isEnabled() == row.drive, row.label);
            QVERIFY2(w.cancel_upload_button->isEnabled() == row.cancel, row.label);
            // The cancel button is present exactly while an upload runs, even in phases named
            // after another job, such as copying_and_approving.
            QVERIFY2(w.cancel_upload_button->isHidden() == !row.uploading, row.label);
            QCOMPARE(w.upload_button->toolTip(), row.profile ? QString() : QString(LOGIN_TOOLTIP));
            QCOMPARE(w.discard_button->toolTip(), QString("この録画を削除"));
        }
    }

    // An E2 found on USB whose reading fails is not read again at every poll: the wait doubles and the notice
    // says when; plugged in again (a new transport), or asked for with the re-check button, it is read at
    // once.
    void failing_e2_reading_waits_longer_each_time() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        f.sign_in();
        w.recordings_root = f.dir.path() / "data" / "recordings";
        // The importer holds the counter by shared ownership, so it lives as long as the window
        // keeps the function. It is atomic so that it may be raised on another thread than the one
        // that reads it here.
        auto readings = std::make_shared<std::atomic<int>>(0);
        w.importer = [readings](const ImportRequest&) -> SyncSummaryHandle {
            ++*readings;
            // Each reading fails with the same message, which returns as the second line of the
            // notice. The tests below can thus tell one failure from the next only by the counter
            // and by the announced wait.
            throw ImportFailure("E2の時計を合わせられませんでした。");
        };
        const auto retry_text = [](int seconds) {
            return QString(
                       "録画を取り込めませんでした。\nE2の時計を合わせられませんでした。\nE2は %1 "
                       "秒後にもう一度自動で"
                       "読み込みます。すぐに読み込むときは「端末を再確認」を押してください。")
                .arg(seconds);
        };
        // Plays one round of the USB poll that found an E2, then lets events run until the window
        // is no longer busy. When the window decides to leave the device alone, busy is not set
        // and this returns at once, so the counter tells whether a reading took place.
        const auto found_by_poll = [&](const char* transport) {
            w.e2_usb_detected(true, transport);
            QTRY_VERIFY(!w.busy);
        };

        found_by_poll("5");
        QCOMPARE(readings->load(), 1);
        QCOMPARE(w.status_label->text(), retry_text(2));
        // Found again on the same transport before its wait is over: left alone.
        found_by_poll("5");
        QCOMPARE(readings->load(), 1);
        // Just past the two seconds announced. The next poll may read again, and since that
        // reading fails too, the wait doubles to four seconds.
        QTest::qWait(2100);
        found_by_poll("5");
        QCOMPARE(readings->load(), 2);
        QCOMPARE(w.status_label->text(), retry_text(4));
        // The four-second wait has only begun, so this poll is skipped and the counter stays at 2.
        found_by_poll("5");
        QCOMPARE(readings->load(), 2);

        // Plugged in again: read at once, and its wait starts from the shortest.
        found_by_poll("6");
        QCOMPARE(readings->load(), 3);
        QCOMPARE(w.status_label->text(), retry_text(2));

        // The re-check button reads now; its own failure says nothing of a wait, and the poll may read again.
        QVERIFY(w.connect_button->isEnabled());
        QTest::mouseClick(w.connect_button, Qt::LeftButton);
        QTRY_VERIFY(!w.busy);
        QCOMPARE(readings->load(), 4);
        QCOMPARE(w.status_label->text(),
                 QString("録画を取り込めませんでした。\nE2の時計を合わせられませんでした。"));
        // This poll reads at once and announces two seconds, not four: the reading asked for with
        // the button also put the wait back to its start.
        found_by_poll("6");
        QCOMPARE(readings->load(), 5);
        QCOMPARE(w.status_label->text(), retry_text(2));
    }

    void failed_drive_check_explains_the_approve_button() {
        WindowFixture f;
        f.sign_in();
        // Set by hand as a failed Drive check would leave it. update_controls then uses the text
        // as the approve button's tooltip, so the person learns why approving is off.
        f.window->completion_error = "Driveの状態を確認できませんでした。";
        f.window->update_controls();
        QCOMPARE(f.window->upload_button->toolTip(), QString("Driveの状態を確認できませんでした。"));
        // Cancelling has already been asked for, but the upload has not ended yet. The button
        // therefore stays in view and is disabled, so a second press is not possible.
        f.window->upload_cancel_event->set();
        f.window->upload_running = true;
        f.window->update_controls();
        QVERIFY(!f.window->cancel_upload_button->isEnabled());
        QVERIFY(!f.window->cancel_upload_button->isHidden());
    }

    // Problem rows: which can be discarded on which device, the tooltip and the detail pane.
    void problem_rows_and_the_device_kind() {
        // The device root decides the device kind: e2::ROOT means an E2, another path does not.
        // The same error state can be discarded under /sdcard/x but not on an E2, where a rejected
        // recording can. Waiting for manual review or for the automatic clean-up keeps the button
        // off even with a device connected, and the tooltip then says what to do.
        struct Row {
            ClipState state;
            const char* root;
            bool discard;
            const char* tooltip;
            const char* title;
            const char* guide;
        } rows[] = {
            {ClipState::error, "/sdcard/x", true, "この録画を削除", "端末を再確認してください",
             "壊れています"},
            {ClipState::incomplete, "/sdcard/x", true, "この録画を削除", "端末を再確認してください",
             "壊れています"},
            {ClipState::error, e2::ROOT.data(), false, "端末を再確認すると削除できます",
             "端末を再確認してください", "壊れています"},
            {ClipState::rejected, e2::ROOT.data(), true, "この録画を削除", "PCへ回収後、端末から削除できます",
             "壊れています"},
            {ClipState::manual_review, "/sdcard/x", false, "端末を再確認すると削除できます",
             "診断内容を確認してください", "壊れています"},
            {ClipState::cleanup_pending, "/sdcard/x", false, "端末を接続すると原本の自動削除を再試行します",
             "端末上の原本を自動削除できませんでした",
             "壊れています 端末を接続すると、保存内容を照合して自動削除を再試行します。"},
        };
        for (const Row& row : rows) {
            WindowFixture f;
            ImportWindow& w = *f.window;
            f.sign_in();
            // The name must be one the window can read a time from, because the title checked
            // below is 今日 08:15. The error text given here becomes the guide; for cleanup_pending
            // a sentence about the automatic retry is added to it.
            f.add_progress(e2_name("081500"), row.state, "壊れています");
            w.device_transport = DeviceTransport{"adb", "3", "SERIAL"};
            w.device_root = row.root;
            w.device_connected = true;
            w.refresh_recordings(false);
            const char* label = state_name(row.state).data();
            QVERIFY2(w.selected_problem().has_value(), label);
            QVERIFY2(w.discard_button->isEnabled() == row.discard, label);
            QCOMPARE(w.discard_button->toolTip(), QString(row.tooltip));
            QCOMPARE(w.review_title->text(), QString(row.title));
            QCOMPARE(w.review_guide->text(), QString(row.guide));
            QCOMPARE(w.recording_title->text(), QString("今日 08:15"));
            QVERIFY(!w.upload_button->isEnabled());
        }
        // Without a pinned device nothing can be discarded.
        WindowFixture f;
        f.sign_in();
        f.add_progress(e2_name("081500"), ClipState::error);
        // connected alone is not enough: with no device_transport and no device_root the window
        // does not know which device to delete from.
        f.window->device_connected = true;
        f.window->refresh_recordings(false);
        QVERIFY(!f.window->discard_button->isEnabled());
        // The progress entry carries no error text this time, so the guide falls back to a general
        // sentence.
        QCOMPARE(f.window->review_guide->text(), QString("録画の状態を確認できませんでした。"));
        QCOMPARE(f.window->preview->empty()->text(),
                 QString("この録画は取り込みできていません。\n端末を再確認してください。"));
    }

    // Five rows come from three recordings and two progress entries without a recording.
    // add_recording also makes a ready progress entry under the device name, and an entry that
    // matches a recording adds no second row.
    void list_composition_and_selection_queries() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        f.sign_in();
        f.add_recording("unit_b", day(0, "10:00:00"), "rec-b");
        f.add_recording("unit_a", day(1, "09:00:00"), "rec-a");
        f.add_recording("unit_c", day(0, "11:00:00"), "rec-c");
        // Blocking the name and setting its progress to error replaces the ready entry that
        // add_recording made. unit_c keeps its row, time and size, but the row gets an error chip
        // and counts as a problem instead of a recording.
        w.blocked_names.insert("rec-c");
        f.add_progress("rec-c", ClipState::error, "失敗");
        f.add_progress(e2_name("120000"), ClipState::importing);
        // This name holds no time that can be read, so its row comes last and says that the date
        // is not known.
        f.add_progress("rec-unreadable", ClipState::ready);
        // add_recording appends in call order, b, a, c. Sorting by sort_key gives a, b, c, and
        // since the text has the year first and fixed-width numbers, text order is time order.
        std::sort(w.all_records.begin(), w.all_records.end(),
                  [](const Recording& a, const Recording& b) { return a.sort_key < b.sort_key; });
        w.refresh_recordings(false);
        // Until Drive has been checked the heading shows no number; with drive_synced set it shows
        // all five rows.
        QCOMPARE(w.count_label->text(), QString("撮影データ"));
        w.drive_synced = true;
        w.refresh_recordings(false);
        QCOMPARE(w.count_label->text(), QString("撮影データ 5 件"));
        RecordingList& list = *w.recording_list;
        QCOMPARE(list.topLevelItemCount(), 5);
        // 42.2 KB is the sum of the files add_recording writes, so another sample video or a
        // change to the metadata can change the sizes expected here.
        const QStringList titles = {"昨日 09:00\n00:03・42.2 KB", "今日 10:00\n00:03・42.2 KB",
                                    "今日 11:00\n00:03・42.2 KB", "今日 12:00\n処理中",
                                    "日時を確認できません\n確認できます"};
        for (int i = 0; i < 5; ++i) QCOMPARE(list.topLevelItem(i)->text(), titles[i]);
        QCOMPARE(list.topLevelItem(2)->data(CHIP_ROLE).toString(), QString("取り込みエラー"));
        // A row that is still being imported cannot be selected, so neither the keys nor the
        // default selection can land on it.
        QVERIFY(!(list.topLevelItem(3)->flags() & Qt::ItemIsSelectable));
        QCOMPARE(list.currentRow(), 0);
        QCOMPARE(w.selected_recording()->unit_id, std::string("unit_a"));
        QCOMPARE(w.recording_title->text(), QString("昨日 09:00"));
        QVERIFY(w.preview->video_path().has_value());

        list.setCurrentRow(2);  // blocked library row: a problem in state "error"
        QVERIFY(!w.selected_recording());
        QCOMPARE(w.selected_problem()->state, ClipState::error);
        list.setCurrentRow(4);  // ready, but its folder could not be read
        QVERIFY(!w.selected_recording() && !w.selected_problem());

        // A rebuild keeps the selection and the playback.
        list.setCurrentRow(1);
        w.refresh_recordings(false);
        QCOMPARE(list.currentRow(), 1);
        QCOMPARE(w.selected_recording()->unit_id, std::string("unit_b"));
        // A vanished selection falls back to the first selectable row.
        w.all_records.erase(w.all_records.begin() + 1);
        w.progress_states.erase("rec-b");
        w.refresh_recordings(false);
        QCOMPARE(list.currentRow(), 0);
    }

    // The three rows are a recording, a busy row that cannot be selected, and a problem row, so
    // each successful move goes between rows 0 and 2.
    void navigation_with_keys_and_buttons_skips_busy_rows() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        f.sign_in();
        f.add_recording("unit_a", day(0, "09:00:00"), "rec-a");
        f.add_progress(e2_name("100000"), ClipState::verifying);
        f.add_progress(e2_name("110000"), ClipState::incomplete);
        w.refresh_recordings(false);
        w.show();
        // Key presses are meant for an active window, so the test shows the window and waits for
        // that before sending the first one.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QCOMPARE(w.recording_list->currentRow(), 0);
        QVERIFY(!w.previous_button->isEnabled());
        QVERIFY(w.next_button->isEnabled());
        // The keys go to the window and not to the list, so its own handling of them is tested.
        // Down and Right move forward, Up and Left move back, and at either end the row stays as
        // it is.
        QTest::keyClick(&w, Qt::Key_Down);
        QCOMPARE(w.recording_list->currentRow(), 2);
        QVERIFY(w.previous_button->isEnabled());
        QVERIFY(!w.next_button->isEnabled());
        QTest::keyClick(&w, Qt::Key_Right);  // no wrap-around
        QCOMPARE(w.recording_list->currentRow(), 2);
        QTest::mouseClick(w.previous_button, Qt::LeftButton);
        QCOMPARE(w.recording_list->currentRow(), 0);
        QTest::keyClick(&w, Qt::Key_Left);
        QCOMPARE(w.recording_list->currentRow(), 0);
        QTest::mouseClick(w.next_button, Qt::LeftButton);
        QCOMPARE(w.recording_list->currentRow(), 2);
        QTest::keyClick(&w, Qt::Key_Up);
        QCOMPARE(w.recording_list->currentRow(), 0);

        // One selectable row, or none current: both buttons off.
        w.progress_states.erase(e2_name("110000"));
        w.refresh_recordings(false);
        QVERIFY(!w.previous_button->isEnabled() && !w.next_button->isEnabled());
        w.recording_list->setCurrentRow(-1);
        QVERIFY(!w.previous_button->isEnabled() && !w.next_button->isEnabled());
        // With no current row there is nothing to move from: the key leaves the list without a
        // selection and does not jump to the first row.
        QTest::keyClick(&w, Qt::Key_Down);
        QCOMPARE(w.recording_list->currentRow(), -1);
    }

    void busy_rows_animate_their_dots() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        const Recording record = f.add_recording("unit_a", day(0, "09:00:00"), "rec-a");
        // The running upload makes its recording's row a busy one: it cannot be selected, it shows
        // dots in place of its usual chip, and it keeps the animation timer running.
        w.upload_running = true;
        w.upload_record = record;
        w.refresh_recordings(false);
        QVERIFY(w.loading_timer->isActive());
        QVERIFY(!(w.recording_list->item(0)->flags() & Qt::ItemIsSelectable));
        QCOMPARE(w.recording_list->item(0)->data(CHIP_ROLE).toString(), QString("•••"));
        // The rebuild draws three dots; the steps then go two, three, one and start over.
        // animate_loading is called directly and no events run in between, so the timer cannot add
        // a step of its own.
        const QStringList steps = {"••", "•••", "•", "••"};  // the phase advances before it is drawn
        for (const QString& step : steps) {
            w.animate_loading();
            QCOMPARE(w.recording_list->item(0)->data(CHIP_ROLE).toString(), step);
        }
        w.upload_running = false;
        // The timer stops at the rebuild that finds no busy row left, and the chip goes back to
        // the recording's own state.
        w.refresh_recordings(false);
        QVERIFY(!w.loading_timer->isActive());
        QCOMPARE(w.recording_list->item(0)->data(CHIP_ROLE).toString(), QString("承認待ち"));
    }

    void recheck_button_is_labelled_as_messages_name_it() {
        WindowFixture f;
        QCOMPARE(f.window->connect_button->text(), QString("端末を再確認"));
        f.sign_in();
        // sign_in writes the profile field and clears the notice without going through
        // set_profile. Calling set_profile here runs the window's own sign-in path, which is what
        // puts up the hint for the next step.
        f.window->set_profile(SiteProfile{"site1", "東京第一工場", "https://service.invalid"});
        // Right after sign-in the next step shows, naming the button as it reads.
        QVERIFY(!f.window->status_label->isHidden());
        QCOMPARE(f.window->status_label->text(),
                 QString("端末をUSB-Cでつなぎ、「端末を再確認」を押してください。"));
    }

    void notice_label_visibility_follows_its_text() {
        QWidget parent;
        // The label belongs to its parent and is deleted with it when the test ends. The parent is
        // not shown, so the checks read isHidden(), the label's own flag.
        auto* notice = new NoticeLabel(&parent);
        notice->setText("接続しました");
        QVERIFY(!notice->isHidden());
        notice->hide();
        QVERIFY(notice->isHidden());
        notice->setText("");
        QVERIFY(notice->isHidden());
        notice->setText("もう一度");
        QVERIFY(!notice->isHidden());
        // hide() holds even though the label has text; it is the next text that brings the label
        // back, as the lines above show.
        notice->setText("あと");
        notice->hide();
        QVERIFY(notice->isHidden());

        // A lasting line stays above every later text until it is forgotten.
        notice->setText("");
        // The lasting line alone is enough to show the label. Emptying the ordinary text later
        // leaves it in place, and the label hides only when both are empty.
        notice->set_lasting("録画を削除しました。");
        QVERIFY(!notice->isHidden());
        QCOMPARE(notice->text(), QString("録画を削除しました。"));
        notice->setText("USB接続を確認しています…");
        QCOMPARE(notice->text(), QString("録画を削除しました。\nUSB接続を確認しています…"));
        notice->setText("");
        QCOMPARE(notice->text(), QString("録画を削除しました。"));
        QVERIFY(!notice->isHidden());
        notice->setText("次の文");
        // Forgetting the lasting line leaves the ordinary text that was set while it stood above,
        // without a leading line break.
        notice->set_lasting("");
        QCOMPARE(notice->text(), QString("次の文"));
        notice->setText("");
        QVERIFY(notice->isHidden());
    }

    void worker_reports_arrive_on_the_ui_thread_in_order() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        QThread* ui = QThread::currentThread();
        // The signals are sent from a plain thread while the window lives on this one, so Qt
        // queues them. This thread waits in join() meanwhile, which means the window's fields are
        // not changed while the worker reads import_attempt.
        std::thread worker([&] {
            emit w.signals_hub->log("一つ目");
            // A number above the current attempt is dropped just like one below it: what counts is
            // that it is not equal.
            emit w.signals_hub->import_log(w.import_attempt + 1, "古い試行");  // superseded attempt: dropped
            emit w.signals_hub->log("二つ目");
        });
        worker.join();
        QCOMPARE(w.status_label->text(), QString(SIGNED_OUT_NOTICE));  // nothing ran on the worker
        // The queue is emptied in the order of sending, so the second line is the one left in the
        // notice. Before this call the sign-in notice had to be still in place.
        QCoreApplication::processEvents();
        QCOMPARE(w.status_label->text(), QString("二つ目"));
        QCOMPARE(QThread::currentThread(), ui);
    }

    // A recording card shows its verified mark and its chip apart at every list width: a chip too wide for
    // the mark beside it sends the mark after the length and size; only a list narrower than any window
    // allows shortens the chip's text.
    void verified_mark_and_chip_never_overlap() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        const QFont font = w.recording_list->font();
        QFont small = font;
        small.setPointSize(11);
        // Builds by hand the geometry that mark_and_chip works on. For a list 120 wide the card is
        // 116 wide and starts at y 3; the line with length and size begins 31 below that, at 34,
        // and its text ends 34 plus the measured text width from the card's left edge.
        const auto lines_of = [&](int list_width, const QString& detail) {
            const QRect card = QRect(0, 0, list_width, RECORDING_CARD_HEIGHT).adjusted(0, 3, -4, -3);
            return CardLines{card, QRect(card.left(), card.top() + 31, card.width(), 20),
                             card.left() + 34 + QFontMetrics(small).horizontalAdvance(detail)};
        };
        for (const char* detail : {"00:03・48.0 MB", "2:04:33・2.30 GB"}) {
            for (const char* chip :
                 {"アップロード中 100%", "アップロード中 27%", "承認待ち", "削除待ち", "•••"}) {
                // Two detail texts, five chips and 181 widths make 1810 layouts. The narrowest are
                // far below what the window allows, so the shortening of the chip is covered as
                // well.
                for (int width = 120; width <= 480; width += 2) {
                    const CardLines lines = lines_of(width, detail);
                    const MarkAndChip line = mark_and_chip(lines, chip, QString(chip) == "•••", true, font);
                    const QString where = QString("%1 / %2 at %3: mark %4, chip %5")
                                              .arg(detail, chip)
                                              .arg(width)
                                              .arg(QDebug::toString(line.mark))
                                              .arg(QDebug::toString(line.chip));
                    QVERIFY2(!line.mark.isEmpty() && !line.chip.isEmpty(), qPrintable(where));
                    QVERIFY2(!line.mark.intersects(line.chip), qPrintable(where));
                    QVERIFY2(lines.card.contains(line.mark) && lines.card.contains(line.chip),
                             qPrintable(where));
                    // When the mark shares the line of the length and size, it has to start to the
                    // right of that text. On another line it cannot touch it, so this check does
                    // not apply.
                    if (line.mark.top() ==
                        lines.detail_band.top())  // after the length and size, not over them
                        QVERIFY2(line.mark.left() > lines.detail_end, qPrintable(where));
                }
            }
        }
        // In the window, at its smallest and its first size: the chip whole, and the mark's words beside a
        // short chip.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        for (const QSize size : {QSize(840, 560), QSize(1180, 680)}) {
            w.resize(size);
            QTest::qWait(50);
            // The viewport is the part of the list that rows are drawn in, so its width is the one
            // a card really gets at this window size.
            const CardLines lines = lines_of(w.recording_list->viewport()->width(), "00:03・42.2 KB");
            const MarkAndChip uploading = mark_and_chip(lines, "アップロード中 100%", false, true, font);
            // chip_text is the text after any shortening. Equal to the input, it shows that even
            // the longest upload chip fits whole at both sizes.
            QVERIFY2(uploading.chip_text == "アップロード中 100%", qPrintable(QDebug::toString(lines.card)));
            QVERIFY(!uploading.mark.isEmpty());
            QVERIFY2(mark_and_chip(lines, "承認待ち", false, true, font).mark_words,
                     qPrintable(QDebug::toString(lines.card)));
        }
    }

    // The detail pane's title and guide beside the approve button read in full, down to the smallest window:
    // wrapped when they need it, never cut. The title breaks between phrases at every width the window
    // allows: no line of one or two characters (a lone 「す」), every line within the label.
    void approval_texts_show_whole() {
        // Asks the font how much room the whole text needs inside the label, with the same
        // wrapping as the label uses, and compares that with the room it has in width and height.
        const auto shown_whole = [](const QLabel* label) {
            const QRect room = label->contentsRect();
            const int flags = label->wordWrap() ? int(Qt::TextWordWrap) : 0;
            const QRect needed = label->fontMetrics().boundingRect(room, flags, label->text());
            return needed.width() <= room.width() && needed.height() <= room.height();
        };
        // Returns an empty string when the title is fine, otherwise the first fault found. Joining
        // the lines must give back the text, so a break may not drop a character. A line of one or
        // two characters is a fault only when there are several lines, since a short title on a
        // single line is fine.
        const auto title_fault = [](const PhraseLabel* title) -> QString {
            const QRect room = title->contentsRect();
            const QStringList lines = title->lines();
            if (lines.join(QString()) != title->text()) return "text lost";
            if (int(lines.size()) * title->fontMetrics().lineSpacing() > room.height()) return "too low";
            for (const QString& line : lines) {
                if (title->fontMetrics().horizontalAdvance(line) > room.width()) return "too wide: " + line;
                if (lines.size() > 1 && line.size() <= 2) return "short line: " + line;
            }
            return {};
        };
        // The state decides the title and the guide, so each one brings other texts to fit. ready
        // is tested with a real recording, because a progress entry alone would not give the texts
        // of a recording that can be approved.
        for (const ClipState state :
             {ClipState::rejected, ClipState::cleanup_pending, ClipState::manual_review,
              ClipState::recovery_pending, ClipState::ready}) {
            WindowFixture f;
            ImportWindow& w = *f.window;
            f.sign_in();
            if (state == ClipState::ready) {
                f.add_recording("unit_a", day(0, "09:00:00"), "rec-a");
            } else {
                // The long error text makes the guide wrap, which is the harder case for its
                // height in the smallest window.
                f.add_progress(e2_name("081500"), state,
                               "映像ファイルが壊れています。読めるファイルをPCに回収しました。");
            }
            w.device_transport = DeviceTransport{"adb", "3", "SERIAL"};
            w.device_root = e2::ROOT.data();
            w.device_connected = true;
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            w.refresh_recordings(false);
            for (const QSize size : {QSize(1180, 680), QSize(840, 560)}) {
                w.resize(size);
                QTest::qWait(50);  // the layout settles
                const QString where = QString("%1 at %2x%3: title %4 in %5")
                                          .arg(state_name(state).data())
                                          .arg(size.width())
                                          .arg(size.height())
                                          .arg(w.review_title->text())
                                          .arg(QDebug::toString(w.review_title->geometry()));
                QVERIFY2(title_fault(w.review_title).isEmpty(), qPrintable(where));
                QVERIFY2(shown_whole(w.review_guide), qPrintable(where));
            }
            // From the minimum width of 840 in steps of 3 this tries 254 widths for each state, at
            // the minimum height of 560. A break that is wrong in a narrow range of widths would
            // slip past the two sizes above.
            for (int width = w.minimumWidth(); width <= 1600; width += 3) {  // finer than a character
                w.resize(width, 560);
                QCoreApplication::processEvents();
                const QString fault = title_fault(w.review_title);
                QVERIFY2(fault.isEmpty(), qPrintable(QString("%1 at width %2: %3 (%4)")
                                                         .arg(state_name(state).data())
                                                         .arg(width)
                                                         .arg(fault, w.review_title->lines().join(" | "))));
            }
        }
    }

    // The picture lives in a native child window that no widget clips: it must stay inside its own place,
    // above the playback bar and the message line, in every state and window size. The preview keeps one
    // height whatever shows around it, and the window's first size gives the picture its full minimum.
    void preview_picture_stays_in_its_place() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        f.sign_in();
        f.add_recording("unit_a", day(0, "09:00:00"), "rec-a");
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        VideoPreview& p = *w.preview;
        const QWidget* bar = p.findChild<QWidget*>("playbackBar");
        // geometry() is measured from a widget's parent. The video is therefore compared with
        // display's own rect(), while display, bar and message are compared with each other
        // directly.
        const QWidget* display = p.video()->parentWidget();
        QVERIFY(bar);

        // The steps build on each other: nothing is undone between them, so the later ones test
        // the long message, the upload controls and a growing notice all showing together.
        const std::function<void()> states[] = {
            [&] { p.clear(); },
            [&] { w.refresh_recordings(false); },  // selects and loads the recording
            [&] { p.message()->hide(); },
            [&] {
                p.message()->setText("この録画の音声を再生できません。端末をつなぎ直して確認してください。");
                p.message()->show();
            },
            [&] {
                w.upload_status_label->setText("今日 09:00 — アップロード中 10%\n1.0 MB / 10.0 MB");
                w.upload_status_label->show();
                w.upload_progress_bar->show();
                w.cancel_upload_button->show();
            },
            [&] { w.status_label->setText("録画を確認中 1 / 2\nコピー中 1.0 MB / 2.0 MB"); },
            // An upload's outcome above a sync summary that wraps: three lines and more.
            [&] {
                w.status_label->set_lasting(
                    "09/11 03:58 の録画をGoogle Driveに保存しました（4ファイル・照合済み）。"
                    "端末とPCのコピーを削除しました。");
                w.status_label->setText(
                    "録画の確認が終わりました（新規 1 件・取り込み済み 0 件・要確認 1 "
                    "件・Drive保存済みで端末から"
                    "削除 0 件）／ 取込対象外 1 件。残存データと診断記録をPCへ回収しました。／ 保存未完了 1 "
                    "件。"
                    "端末上で録画の保存が完了していません。");
            },
            [&] {
                w.upload_status_label->setText(
                    "今日 09:00 — アップロード中 10%\n1.0 MB / 10.0 MB・2.0 MB/秒・残り約 5秒\n再試行 1 / 5");
            },
        };
        for (const QSize size : {QSize(1180, 680), QSize(840, 560)}) {
            w.resize(size);
            // -1 means not measured yet. The first step at each window size sets the three values,
            // and every later step at that size must give the same ones.
            int preview_height = -1;
            int picture_height = -1;
            int page_top = -1;  // where the list and the preview begin: a notice never pushes them down
            for (std::size_t step = 0; step < std::size(states); ++step) {
                states[step]();
                QTest::qWait(20);  // the layout settles
                const QString where = QString("%1x%2, step %3: display %4, video %5, bar %6, message %7")
                                          .arg(size.width())
                                          .arg(size.height())
                                          .arg(step)
                                          .arg(QDebug::toString(display->geometry()))
                                          .arg(QDebug::toString(p.video()->geometry()))
                                          .arg(QDebug::toString(bar->geometry()))
                                          .arg(QDebug::toString(p.message()->geometry()));
                // The containment check applies while the video is visible; the positions of the
                // picture's place, the bar and the message are checked in every step.
                if (p.video()->isVisible())
                    QVERIFY2(display->rect().contains(p.video()->geometry()), qPrintable(where));
                // QRect::bottom() is the last row inside the rectangle: a picture at y 0 with
                // height 200 ends at 199, so a bar starting at 200 just touches it and passes.
                QVERIFY2(display->geometry().bottom() < bar->geometry().top(), qPrintable(where));
                QVERIFY2(bar->geometry().bottom() < p.message()->geometry().top(), qPrintable(where));
                QVERIFY2(p.message()->geometry().bottom() < p.height(), qPrintable(where));
                if (preview_height < 0) preview_height = p.height();
                if (picture_height < 0) picture_height = display->height();
                // The list's top edge is converted to window coordinates, so a notice that grew
                // and pushed the page down would show here even if the widgets kept their places
                // relative to each other.
                const int top = w.recording_list->mapTo(&w, QPoint()).y();
                if (page_top < 0) page_top = top;
                QVERIFY2(top == page_top,
                         qPrintable(where + QString(", page top %1, was %2").arg(top).arg(page_top)));
                QVERIFY2(p.height() == preview_height && display->height() == picture_height,
                         qPrintable(where));
                // The 200 pixels are promised for the first size only. At the smallest size the
                // picture may be lower, but its height must still not change between steps.
                if (size == QSize(1180, 680)) QVERIFY2(display->height() >= 200, qPrintable(where));
            }
            // Clears the upload controls and both parts of the notice, so the second size starts
            // its measurements without what the first one piled up.
            w.upload_status_label->hide();
            w.upload_progress_bar->hide();
            w.cancel_upload_button->hide();
            w.status_label->set_lasting("");
            w.status_label->setText("");
        }
    }

    void connection_chip_states() {
        WindowFixture f;
        const struct {
            const char* state;
            // Words other than connected and checking fall back to 未接続; the row with anything
            // stands for them.
            const char* text;
        } rows[] = {{"connected", "接続済み"}, {"checking", "確認中"}, {"anything", "未接続"}};
        for (const auto& row : rows) {
            f.window->set_connection_status(row.state);
            QCOMPARE(f.window->connection_label->text(), QString(row.text));
            // The size is compared in device-independent pixels, so it holds on scaled screens
            // too: at a ratio of 2 the pixmap has 32 by 32 pixels and still reports 16 by 16.
            QCOMPARE(f.window->connection_icon->pixmap().deviceIndependentSize(), QSizeF(16, 16));
        }
    }
};

}  // namespace merovane

// Provides main(), which creates the application object the widgets need and runs the test slots.
// The include after it brings in the meta-object code for WindowTest, which is needed here because
// a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(merovane::WindowTest)
#include "window_test.moc"
