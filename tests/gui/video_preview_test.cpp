// The preview plays the committed test media through the real multimedia back-end and a real (null-sink)
// sound server: Darida files with embedded sound, E2 video with its separate audio kept in step, and the
// message line for missing, corrupt and silent files.
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "desktop/icons.h"
#include "desktop/video_preview.h"
#include "support/temp_dir.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

const fs::path MEDIA = MEROVANE_MEDIA_DIR;
const QString READY = "映像と音声を確認してください。";
const QString MISSING_VIDEO =
    "映像が見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";
const QString MISSING_AUDIO =
    "音声が見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";
const QString VIDEO_ERROR =
    "この録画を再生できません。端末をつなぎ直して確認してください。解決しない場合は管理者に連絡してください"
    "。";
const QString AUDIO_ERROR =
    "この録画の音声を再生できません。端末をつなぎ直して確認してください。解決しない場合は管理者に連絡してくだ"
    "さい。";

// A truncated MP4: the copy breaks off inside the file's index, as after an interrupted copy.
fs::path truncated_copy(const testing::TempDir& dir, const fs::path& source, const std::string& name) {
    std::string bytes = testing::read_file(source);
    bytes.resize(1000);
    testing::write_file(dir / name, bytes);
    return dir / name;
}

bool wait_for_status(VideoPreview& preview, QMediaPlayer::MediaStatus status, int timeout_ms = 15000) {
    return QTest::qWaitFor([&] { return preview.player()->mediaStatus() == status; }, timeout_ms);
}

// The pictures that reach the preview's screen, each by its place in the file (ms). A picture without a
// time stamp is placed where the player stands when it arrives.
struct PictureLog {
    std::vector<qint64> at;
    explicit PictureLog(VideoPreview& preview) {
        QObject::connect(
            preview.video()->videoSink(), &QVideoSink::videoFrameChanged,
            [this, player = preview.player()](const QVideoFrame& frame) {
                if (!frame.isValid()) return;
                at.push_back(frame.startTime() >= 0 ? frame.startTime() / 1000 : player->position());
            });
    }
};

// Pictures keep coming through the whole playback: each third of the file showed at least one. A player
// drops late pictures to stay in time with the clock when the machine is busy, so their number says more
// about the machine than about the preview; a picture that froze at the start, or stopped half-way, leaves a
// third empty.
QString pictures_through_the_file(const PictureLog& pictures, qint64 duration) {
    QStringList thirds;
    bool whole = duration > 0;
    for (int third = 0; third < 3; ++third) {
        const qint64 from = duration * third / 3;
        const qint64 to = duration * (third + 1) / 3;
        const auto shown = std::count_if(pictures.at.begin(), pictures.at.end(),
                                         [&](qint64 at) { return at >= from && at < to; });
        thirds << QString("%1-%2 ms: %3").arg(from).arg(to).arg(shown);
        whole = whole && shown > 0;
    }
    return whole ? QString() : QString("pictures by third of the file: ") + thirds.join(", ");
}

// Waits until the video and the separate audio stand within the tolerance of each other while both are in
// `state`, in three samples in a row (25 ms apart at least, events processed in between). The audio-only
// player on the test's null sink reports its position in steps: it stands still for up to ~0.75 s even when
// it plays alone, and longer when the machine is busy, so a single sample, or the share of samples in a fixed
// stretch of time, shows those steps and the machine's load rather than what is heard. A preview that does
// not move the audio leaves it a second or more away for as long as both play. Returns the samples taken
// before the wait ended; the last three decide.
std::vector<qint64> wait_in_step(VideoPreview& preview, QMediaPlayer::PlaybackState state) {
    std::vector<qint64> samples;
    int in_step = 0;
    // Whether the wait ended in step is for the caller to judge from the samples it returns.
    (void)QTest::qWaitFor(
        [&] {
            if (preview.player()->playbackState() != state ||
                preview.audio_player()->playbackState() != state) {
                in_step = 0;
                return false;
            }
            const qint64 drift = std::abs(preview.player()->position() - preview.audio_player()->position());
            samples.push_back(drift);
            in_step = drift <= AUDIO_DRIFT_TOLERANCE_MS ? in_step + 1 : 0;
            if (in_step == 3) return true;
            QTest::qWait(25);
            return false;
        },
        10000);
    if (in_step < 3) samples.push_back(-1);  // never in step
    return samples;
}

QString drift_text(const std::vector<qint64>& samples) {
    QStringList out;
    for (const qint64 sample : samples) out << QString::number(sample);
    return "distance (ms) per sample: " + out.join(' ');
}

}  // namespace

class VideoPreviewTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { set_asset_directory(MEROVANE_ASSET_DIR); }

    void time_text_forms_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << qint64(-5) << "00:00";
        QTest::newRow("zero") << qint64(0) << "00:00";
        QTest::newRow("below a half second") << qint64(2499) << "00:02";
        QTest::newRow("a half second rounds up") << qint64(2500) << "00:03";
        QTest::newRow("a frame short of a minute") << qint64(59967) << "01:00";
        QTest::newRow("minutes") << qint64(307000) << "05:07";
        QTest::newRow("just below an hour") << qint64(3599499) << "59:59";
        QTest::newRow("rounds up to an hour") << qint64(3599500) << "1:00:00";
        QTest::newRow("one hour") << qint64(3600000) << "1:00:00";
        QTest::newRow("hours unpadded") << qint64(3723000) << "1:02:03";
        QTest::newRow("many hours") << qint64(36000000) << "10:00:00";
    }
    void time_text_forms() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(time_text(ms), text);
    }

    void starts_empty_with_controls_disabled() {
        VideoPreview preview;
        QCOMPARE(preview.empty()->text(), QString("録画を選ぶと、ここで再生できます。"));
        QVERIFY(!preview.play_button()->isEnabled());
        QVERIFY(!preview.timeline()->isEnabled());
        QVERIFY(!preview.mute_control()->isEnabled());
        QVERIFY(preview.message()->isHidden());
        QCOMPARE(preview.message()->text(), QString("左の一覧から録画を選んでください。"));
        QCOMPARE(preview.audio()->volume(), 0.7f);
        preview.toggle_playback();  // nothing loaded: nothing happens
        QCOMPARE(preview.player()->playbackState(), QMediaPlayer::StoppedState);
    }

    // Darida: picture and sound in one file play to the end; the labels show the length.
    void darida_plays_to_the_end_with_sound() {
        VideoPreview preview;
        preview.resize(640, 430);
        preview.show();
        PictureLog pictures(preview);
        QCOMPARE(preview.length_label()->text(), QString("--:--"));  // nothing loaded, no length
        // Until the player has measured the file, the bar shows the length the list knows (here a wrong
        // one, so the file's own length below is seen to replace it).
        preview.load(MEDIA / "darida_rgb.mp4", std::nullopt, true, 61000);
        QCOMPARE(preview.length_label()->text(), QString("01:01"));
        QCOMPARE(preview.clock()->text(), QString("00:00"));
        QVERIFY(preview.play_button()->isEnabled());
        QVERIFY(QTest::qWaitFor(
            [&] { return preview.player()->playbackState() == QMediaPlayer::PlayingState; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return preview.player()->hasVideo() && preview.player()->hasAudio(); },
                                10000));
        QVERIFY(wait_for_status(preview, QMediaPlayer::EndOfMedia));
        QCOMPARE(preview.message()->text(), READY);
        QVERIFY(std::abs(preview.player()->duration() - 3000) < 200);
        QCOMPARE(preview.length_label()->text(), QString("00:03"));
        QCOMPARE(preview.timeline()->maximum(), int(preview.player()->duration()));
        QCOMPARE(preview.player()->error(), QMediaPlayer::NoError);
        qInfo() << "pictures shown in 3 s:" << pictures.at.size();
        const QString gap = pictures_through_the_file(pictures, preview.player()->duration());
        QVERIFY2(gap.isEmpty(), qPrintable(gap));

        // Play at the end starts again from 0.
        preview.toggle_playback();
        QVERIFY(QTest::qWaitFor(
            [&] { return preview.player()->playbackState() == QMediaPlayer::PlayingState; }, 10000));
        QVERIFY(preview.player()->position() < 2000);
        QVERIFY(wait_for_status(preview, QMediaPlayer::EndOfMedia));

        // Unloaded, the bar claims no time at all.
        preview.clear();
        QCOMPARE(preview.clock()->text(), QString("--:--"));
        QCOMPARE(preview.length_label()->text(), QString("--:--"));
    }

    void loading_the_same_recording_does_not_disturb_playback() {
        VideoPreview preview;
        preview.show();
        preview.load(MEDIA / "darida_rgb.mp4", std::nullopt, true);
        QVERIFY(QTest::qWaitFor([&] { return preview.player()->position() > 500; }, 10000));
        const qint64 before = preview.player()->position();
        preview.load(MEDIA / "darida_rgb.mp4", std::nullopt, true);
        QCOMPARE(preview.player()->playbackState(), QMediaPlayer::PlayingState);
        QVERIFY(preview.player()->position() >= before);
        preview.toggle_playback();
        QCOMPARE(preview.player()->playbackState(), QMediaPlayer::PausedState);
        preview.load(MEDIA / "darida_rgb.mp4", std::nullopt, true);
        QCOMPARE(preview.player()->playbackState(), QMediaPlayer::PausedState);
    }

    // E2: the separate audio plays beside the video and stays within 250 ms of it after seeks and pauses.
    void e2_audio_follows_the_video() {
        VideoPreview preview;
        preview.show();
        preview.load(MEDIA / "e2_camera0.mp4", MEDIA / "e2_audio.mp4", true);
        QVERIFY(QTest::qWaitFor(
            [&] { return preview.audio_player()->playbackState() == QMediaPlayer::PlayingState; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return preview.audio_player()->hasAudio(); }, 10000));
        QVERIFY(!preview.player()->hasAudio());
        QVERIFY2(QTest::qWaitFor([&] { return preview.player()->position() > 500; }, 10000),
                 qPrintable(QString("state %1 status %2 position %3 audio %4")
                                .arg(preview.player()->playbackState())
                                .arg(preview.player()->mediaStatus())
                                .arg(preview.player()->position())
                                .arg(preview.audio_player()->position())));

        // After each step the two come within the tolerance while both play (or both pause).
        const auto in_step = [&](const char* step, QMediaPlayer::PlaybackState state) {
            const std::vector<qint64> samples = wait_in_step(preview, state);
            qInfo() << "after" << step << qPrintable(drift_text(samples));
            return samples.back() >= 0;
        };
        preview.seek(500);
        QVERIFY(in_step("a seek while playing", QMediaPlayer::PlayingState));

        preview.toggle_playback();
        QVERIFY(QTest::qWaitFor(
            [&] { return preview.audio_player()->playbackState() == QMediaPlayer::PausedState; }, 5000));
        preview.seek(400);
        QVERIFY(in_step("a seek while paused", QMediaPlayer::PausedState));

        // The audio was moved far off while paused: resuming moves it back to the video. The move is first
        // let to take effect: a player that still reports its old place skips a move to that place, so
        // resuming at once would leave the audio where this test put it, which no user can do.
        preview.audio_player()->setPosition(2500);
        QVERIFY(QTest::qWaitFor([&] { return preview.audio_player()->position() >= 2000; }, 10000));
        preview.toggle_playback();
        QVERIFY(in_step("a pause and resume", QMediaPlayer::PlayingState));

        // The audio falls a second behind while both play: the video's next position change pulls it back.
        // Behind rather than ahead, so that an audio position reported late can only make the distance look
        // larger, never bring a preview that does not correct it within the tolerance.
        preview.audio_player()->setPosition(std::max<qint64>(preview.player()->position() - 1000, 0));
        QVERIFY(in_step("the audio fell 1 s behind while playing", QMediaPlayer::PlayingState));

        QVERIFY(wait_for_status(preview, QMediaPlayer::EndOfMedia));
        QCOMPARE(preview.audio_player()->error(), QMediaPlayer::NoError);
        QVERIFY(preview.message()->isHidden());
    }

    // The user-interface thread is busy for seconds right after a recording was chosen (the moment the
    // back-end starts the video's decoding chain and needs this thread to bring up the picture): the picture
    // still comes, and the whole file plays with pictures and sound.
    void busy_ui_thread_at_start_still_shows_the_picture() {
        VideoPreview preview;
        preview.show();
        PictureLog pictures(preview);
        preview.load(MEDIA / "e2_camera0.mp4", MEDIA / "e2_audio.mp4", true);
        QThread::msleep(3000);
        QVERIFY(wait_for_status(preview, QMediaPlayer::EndOfMedia));
        qInfo() << "pictures shown after a 3 s busy start:" << pictures.at.size();
        const QString gap = pictures_through_the_file(pictures, preview.player()->duration());
        QVERIFY2(gap.isEmpty(), qPrintable(gap));
        QVERIFY(preview.message()->isHidden());
        QVERIFY(preview.play_button()->isEnabled());
    }

    // A video whose pictures never reach the screen while the player says it plays: it is opened again once,
    // then reported as a playback error, and the separate audio does not play on alone.
    void stalled_video_is_reopened_then_reported() {
        VideoPreview preview;
        preview.show();
        preview.set_stall_limit_ms(800);
        preview.player()->setVideoOutput(static_cast<QObject*>(nullptr));  // pictures go nowhere
        QSignalSpy statuses(preview.player(), &QMediaPlayer::mediaStatusChanged);
        const QRegularExpression stalled("^Video playback stalled");
        QTest::ignoreMessage(QtWarningMsg, stalled);  // the first stall: opened again
        QTest::ignoreMessage(QtWarningMsg, stalled);  // the second: reported
        preview.load(MEDIA / "e2_camera0.mp4", MEDIA / "e2_audio.mp4", true);
        QVERIFY(QTest::qWaitFor([&] { return preview.message()->text() == VIDEO_ERROR; }, 15000));
        QVERIFY(!preview.message()->isHidden());
        QVERIFY(!preview.play_button()->isEnabled());
        int opened = 0;
        for (const auto& args : statuses) {
            opened += args.at(0).value<QMediaPlayer::MediaStatus>() == QMediaPlayer::LoadingMedia;
        }
        QVERIFY2(opened >= 2, qPrintable(QString::number(opened)));  // opened, then opened once more
        QTest::qWait(300);
        QVERIFY(preview.player()->playbackState() != QMediaPlayer::PlayingState);
        QVERIFY(preview.audio_player()->playbackState() != QMediaPlayer::PlayingState);
        QVERIFY(preview.video_path());  // still loaded until another recording or a clear
    }

    // The back-end brings the picture up with the help of the user-interface thread and gives up after about
    // a second: when that thread does not answer, the files never finish opening and no error comes. Here the
    // picture goes to a sink whose thread never runs, so it never answers: the files are opened once more,
    // then the playback error shows instead of a preview that waits for ever.
    void files_that_never_finish_opening_are_reported() {
        QThread parked;  // never started: nothing sent to it is ever handled
        QVideoSink sink;
        sink.moveToThread(&parked);
        VideoPreview preview;
        preview.show();
        preview.set_opening_limit_ms(1500);
        preview.player()->setVideoOutput(&sink);
        QSignalSpy statuses(preview.player(), &QMediaPlayer::mediaStatusChanged);
        const QRegularExpression opening("^Video still opening");
        QTest::ignoreMessage(QtWarningMsg, opening);  // the first time: opened again
        QTest::ignoreMessage(QtWarningMsg, opening);  // the second: reported
        preview.load(MEDIA / "e2_camera0.mp4", MEDIA / "e2_audio.mp4", true);
        QVERIFY(QTest::qWaitFor([&] { return preview.message()->text() == VIDEO_ERROR; }, 20000));
        QVERIFY(!preview.message()->isHidden());
        QVERIFY(!preview.play_button()->isEnabled());
        QVERIFY(!preview.playback_pending());
        int opened = 0;
        for (const auto& args : statuses) {
            opened += args.at(0).value<QMediaPlayer::MediaStatus>() == QMediaPlayer::LoadingMedia;
        }
        QVERIFY2(opened >= 2, qPrintable(QString::number(opened)));  // opened, then opened once more
        QCOMPARE(preview.audio_player()->playbackState(), QMediaPlayer::StoppedState);
        preview.player()->setVideoOutput(static_cast<QObject*>(nullptr));
    }

    // Play pressed twice before the files are open: the second press takes the wish back.
    void second_press_before_ready_cancels_playback() {
        VideoPreview preview;
        preview.load(MEDIA / "darida_rgb.mp4");
        preview.toggle_playback();
        QVERIFY(preview.playback_pending() ||
                preview.player()->playbackState() == QMediaPlayer::PlayingState);
        if (preview.playback_pending()) {
            preview.toggle_playback();
            QVERIFY(!preview.playback_pending());
            QVERIFY(wait_for_status(preview, QMediaPlayer::LoadedMedia));
            QTest::qWait(300);
            QCOMPARE(preview.player()->playbackState(), QMediaPlayer::StoppedState);
        }
    }

    void missing_files_clear_the_player_data() {
        QTest::addColumn<QString>("video");
        QTest::addColumn<QString>("audio");
        QTest::addColumn<QString>("message");
        QTest::newRow("video missing") << "gone.mp4" << QString() << MISSING_VIDEO;
        QTest::newRow("video is a link") << "link.mp4" << QString() << MISSING_VIDEO;
        QTest::newRow("video is a folder") << "folder" << QString() << MISSING_VIDEO;
        QTest::newRow("audio missing") << "video.mp4"
                                       << "gone.mp4" << MISSING_AUDIO;
        QTest::newRow("audio is a link") << "video.mp4"
                                         << "link.mp4" << MISSING_AUDIO;
    }
    void missing_files_clear_the_player() {
        QFETCH(QString, video);
        QFETCH(QString, audio);
        QFETCH(QString, message);
        testing::TempDir dir;
        fs::copy_file(MEDIA / "e2_camera0.mp4", dir / "video.mp4");
        fs::create_symlink(MEDIA / "e2_audio.mp4", dir / "link.mp4");
        fs::create_directory(dir / "folder");

        VideoPreview preview;
        preview.load(MEDIA / "darida_rgb.mp4");
        QVERIFY(preview.video_path());
        std::optional<fs::path> audio_path;
        if (!audio.isEmpty()) audio_path = dir / audio.toStdString();
        preview.load(dir / video.toStdString(), audio_path, true);
        QCOMPARE(preview.message()->text(), message);
        QVERIFY(!preview.message()->isHidden());
        QVERIFY(!preview.video_path());
        QVERIFY(!preview.play_button()->isEnabled());
        QCOMPARE(preview.player()->source(), QUrl());
    }

    void corrupt_video_shows_the_playback_error() {
        testing::TempDir dir;
        const fs::path broken = truncated_copy(dir, MEDIA / "darida_rgb.mp4", "broken.mp4");
        VideoPreview preview;
        preview.show();
        // Opened once more before the error counts: a busy start fails the same way. The first attempt ends
        // either in the back-end's error or, when this thread was busy while the back-end opened the file,
        // still opening at the time limit; both lead to the one more attempt.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("^Video (failed before its first picture|still opening after)"));
        preview.load(broken, std::nullopt, true);
        QVERIFY(QTest::qWaitFor([&] { return preview.message()->text() == VIDEO_ERROR; },
                                2 * OPENING_LIMIT_MS + 5000));
        QCOMPARE(preview.message()->text(), VIDEO_ERROR);
        QVERIFY(!preview.message()->isHidden());
        QVERIFY(!preview.play_button()->isEnabled());
        QVERIFY(preview.video_path());  // still loaded, controls off until another load or clear
        preview.clear();
        QVERIFY(preview.message()->isHidden());
        QVERIFY(!preview.video_path());
    }

    // A broken separate audio file: its message shows, and the video can still be played and paused.
    void audio_only_failure_keeps_play_pause() {
        testing::TempDir dir;
        const fs::path broken = truncated_copy(dir, MEDIA / "e2_audio.mp4", "audio.mp4");
        VideoPreview preview;
        preview.show();
        preview.load(MEDIA / "e2_camera1.mp4", broken, true);
        QVERIFY(QTest::qWaitFor([&] { return preview.message()->text() == AUDIO_ERROR; }, 15000));
        QCOMPARE(preview.message()->text(), AUDIO_ERROR);
        QVERIFY(preview.play_button()->isEnabled());
        QVERIFY(QTest::qWaitFor(
            [&] { return preview.player()->playbackState() == QMediaPlayer::PlayingState; }, 10000));
        preview.toggle_playback();
        QCOMPARE(preview.player()->playbackState(), QMediaPlayer::PausedState);
    }

    // A question asked over the paused picture leaves no trace once it is answered: the picture's window is
    // drawn again, on displays that keep no copy of covered windows too (Xvfb, an X session without a
    // compositor). The display shows the question's pixels until that window has handled its exposure, a turn
    // or two of the event loop later (about 0.1 s under Xvfb), so a picture of the screen taken at once still
    // shows them.
    void a_question_over_the_paused_picture_leaves_no_trace() {
        VideoPreview preview;
        preview.resize(640, 480);
        preview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&preview));
        preview.load(MEDIA / "darida_rgb.mp4", std::nullopt, true);
        QVERIFY(QTest::qWaitFor([&] { return preview.player()->position() > 1000; }, 15000));
        preview.toggle_playback();
        QVERIFY(QTest::qWaitFor(
            [&] { return preview.player()->playbackState() == QMediaPlayer::PausedState; }, 5000));
        QTest::qWait(300);
        QWidget* picture = preview.video();
        const QRect place(picture->mapToGlobal(QPoint()), picture->size());
        const QRgb mark = qRgb(0x12, 0x34, 0x56);  // a colour the sample never shows
        const auto marked_pixels = [&] {
            const QImage shot = preview.screen()
                                    ->grabWindow(0, place.x(), place.y(), place.width(), place.height())
                                    .toImage()
                                    .convertToFormat(QImage::Format_RGB32);
            int count = 0;
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0; x < shot.width(); ++x) count += shot.pixel(x, y) == mark;
            }
            return count;
        };
        const int before = marked_pixels();
        QMessageBox question(QMessageBox::Question, "録画を削除", "この録画を端末とPCから削除しますか？",
                             QMessageBox::Cancel | QMessageBox::Yes, &preview);
        question.setStyleSheet("background: #123456;");
        int during = 0;
        QTimer::singleShot(800, &question, [&] {
            during = marked_pixels();
            question.reject();
        });
        question.exec();
        QVERIFY2(during > before + 1000,
                 "the question never covered the picture: the check would prove nothing");
        // The comparison below reports a question that stayed; the wait only gives the picture its turn.
        (void)QTest::qWaitFor([&] { return marked_pixels() == before; }, 3000);
        QCOMPARE(preview.player()->playbackState(), QMediaPlayer::PausedState);
        QCOMPARE(marked_pixels(), before);
    }

    void mute_control_mutes_both_outputs() {
        VideoPreview preview;
        preview.load(MEDIA / "e2_camera0.mp4", MEDIA / "e2_audio.mp4");
        preview.mute_control()->click();
        QVERIFY(preview.audio()->isMuted());
        QVERIFY(preview.separate_audio_output()->isMuted());
        preview.mute_control()->click();
        QVERIFY(!preview.audio()->isMuted());
        QVERIFY(!preview.separate_audio_output()->isMuted());
    }
};

}  // namespace merovane

QTEST_MAIN(merovane::VideoPreviewTest)
#include "video_preview_test.moc"
