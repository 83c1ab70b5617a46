#include "desktop/video_preview.h"

#include <QHBoxLayout>
#include <QMediaDevices>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <system_error>

#include "desktop/icons.h"
#include "desktop/shown_amounts.h"
#include "platform/fs.h"

namespace merovane {

namespace {

constexpr const char* EMPTY_TEXT = "録画を選ぶと、ここで再生できます。";
constexpr const char* CHOOSE_TEXT = "左の一覧から録画を選んでください。";
constexpr const char* LOADED_TEXT = "再生すると映像と音声を確認できます。";
constexpr const char* NO_OUTPUT_TEXT =
    "このPCには音声の出力先がありません。スピーカーかイヤホンをつなぐと音声を確認できます。";
constexpr const char* READY_TEXT = "映像と音声を確認してください。";
constexpr const char* MISSING_VIDEO_TEXT =
    "映像が見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";
constexpr const char* MISSING_AUDIO_TEXT =
    "音声が見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";
constexpr const char* VIDEO_ERROR_TEXT =
    "この録画を再生できません。端末をつなぎ直して確認してください。解決しない場合は管理者に連絡してください"
    "。";
constexpr const char* AUDIO_ERROR_TEXT =
    "この録画の音声を再生できません。端末をつなぎ直して確認してください。"
    "解決しない場合は管理者に連絡してください。";

constexpr QSize PICTURE_MINIMUM(320, 200);

constexpr const char* BAR_STYLE =
    "QWidget#playbackBar { background: #1b1f1c; }"
    "QWidget#playbackBar QLabel { background: transparent; color: #ffffff; font-size: 12px; }"
    "QPushButton#playbackToggle { background: transparent; color: #ffffff; border: none; padding: 0px;"
    " min-height: 0px; font-size: 15px; }"
    "QPushButton#soundToggle { background: transparent; color: #ffffff; border: 1px solid transparent;"
    " padding: 0px 4px; min-height: 0px; font-size: 12px; }"
    "QPushButton#playbackToggle:focus, QPushButton#soundToggle:focus { border: 1px solid #e2ead6; }"
    "QWidget#playbackBar QSlider { background: transparent; border: none; }"
    "QWidget#playbackBar QSlider::groove:horizontal { height: 3px; background: #6c736c; }"
    "QWidget#playbackBar QSlider::sub-page:horizontal { background: #e2ead6; }"
    "QWidget#playbackBar QSlider::handle:horizontal { width: 10px; margin: -4px 0px; background: #e2ead6; }";

// A file the player may open: a regular file reached without a link. Anything that cannot be examined counts
// as missing, so a vanished device folder gives the missing-file message rather than an exception.
bool playable_file(const std::filesystem::path& path) {
    try {
        if (platform::is_link(path)) return false;
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec);
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
}

QUrl file_url(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdU16String(path.u16string()));
}

// The picture's place has no minimum of its own: the preview asks its parent for the picture's minimum (its
// minimumSizeHint), and when a small window gives the preview less, the picture alone gives way, never the
// bar or the message line. The picture is drawn in a native child window that no widget clips: sized beyond
// this place, it would cover the bar below.
class PictureStack : public QStackedWidget {
  public:
    using QStackedWidget::QStackedWidget;
    QSize minimumSizeHint() const override { return {PICTURE_MINIMUM.width(), 0}; }
};

}  // namespace

QString time_text(std::int64_t milliseconds) {
    return QString::fromStdString(length_text(milliseconds));
}

VideoPreview::VideoPreview(QWidget* parent) : QWidget(parent) {
    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(this);
    audio_->setVolume(0.7f);
    player_->setAudioOutput(audio_);
    audio_player_ = new QMediaPlayer(this);
    audio_player_output_ = new QAudioOutput(this);
    audio_player_output_->setVolume(1.0f);
    audio_player_->setAudioOutput(audio_player_output_);

    display_ = new PictureStack(this);
    display_->setStyleSheet("background: #171916;");
    empty_ = new QLabel(EMPTY_TEXT, display_);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    empty_->setStyleSheet("background: #171916; color: #ffffff;");
    video_ = new QVideoWidget(display_);
    video_->setAspectRatioMode(Qt::KeepAspectRatio);
    video_->setStyleSheet("background: #171916;");
    player_->setVideoOutput(video_);
    display_->addWidget(empty_);
    display_->addWidget(video_);

    auto* bar = new QWidget(this);
    bar->setObjectName("playbackBar");
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setFixedHeight(48);
    bar->setStyleSheet(BAR_STYLE);
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(15, 0, 15, 0);
    bar_layout->setSpacing(9);
    play_button_ = new QPushButton(bar);
    play_button_->setObjectName("playbackToggle");
    play_button_->setToolTip("再生・一時停止");
    play_button_->setFixedWidth(30);
    play_button_->setIcon(icon("play", "#ffffff", 18));
    play_button_->setIconSize(QSize(18, 18));
    clock_ = new QLabel(UNKNOWN_TIME_TEXT, bar);
    clock_->setMinimumWidth(42);
    timeline_ = new QSlider(Qt::Horizontal, bar);
    timeline_->setRange(0, 0);
    length_ = new QLabel(UNKNOWN_TIME_TEXT, bar);
    length_->setMinimumWidth(42);
    length_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bar_layout->addWidget(play_button_);
    bar_layout->addWidget(clock_);
    bar_layout->addWidget(timeline_, 1);
    bar_layout->addWidget(length_);

    // The sound control sits in the bar where the person listens: its icon says whether sound is on.
    mute_ = new QPushButton("消音", bar);
    mute_->setObjectName("soundToggle");
    mute_->setCheckable(true);
    mute_->setIconSize(QSize(18, 18));
    bar_layout->addWidget(mute_);

    message_ = new QLabel(CHOOSE_TEXT, this);
    message_->setObjectName("muted");
    message_->setWordWrap(true);
    // The line keeps the place of two lines, shown or not, so the picture keeps its height whichever message
    // comes or goes (the longest take two lines in the window's first size); its height follows the font in
    // showEvent.
    QSizePolicy message_policy = message_->sizePolicy();
    message_policy.setRetainSizeWhenHidden(true);
    message_->setSizePolicy(message_policy);
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message_->hide();
    show_sound_state();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(display_, 1);
    layout->addWidget(bar);
    layout->addWidget(message_);

    connect(play_button_, &QPushButton::clicked, this, &VideoPreview::toggle_playback);
    connect(mute_, &QPushButton::toggled, this, &VideoPreview::set_muted);
    connect(&devices_, &QMediaDevices::audioOutputsChanged, this, &VideoPreview::show_sound_state);
    connect(timeline_, &QSlider::sliderMoved, this, [this](int value) { seek(value); });
    connect(timeline_, &QSlider::sliderReleased, this, [this] { seek(timeline_->value()); });
    connect(player_, &QMediaPlayer::positionChanged, this, &VideoPreview::on_position);
    connect(player_, &QMediaPlayer::durationChanged, this, &VideoPreview::on_duration);
    connect(player_, &QMediaPlayer::playbackStateChanged, this, &VideoPreview::on_playback_state);
    connect(player_, &QMediaPlayer::seekableChanged, this,
            [this](bool seekable) { timeline_->setEnabled(path_.has_value() && seekable); });
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, &VideoPreview::on_video_status);
    connect(audio_player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::InvalidMedia) on_audio_error();
        start_when_ready();
    });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this] { on_video_error(); });
    connect(audio_player_, &QMediaPlayer::errorOccurred, this, [this] {
        on_audio_error();
        start_when_ready();
    });
    // Every picture that reaches the screen is progress; the stall check below needs it.
    connect(video_->videoSink(), &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        if (!frame.isValid()) return;
        picture_seen_ = true;
        pictured_ = true;
        note_progress();
    });
    stall_timer_.setInterval(250);
    connect(&stall_timer_, &QTimer::timeout, this, &VideoPreview::check_stall);
    loading_timer_.setSingleShot(true);
    connect(&loading_timer_, &QTimer::timeout, this, &VideoPreview::check_loading);

    set_controls_enabled(false);
    display_->setCurrentWidget(empty_);
}

// The video page's first appearance creates its native surface and the graphics context, which takes about
// 0.1 s. Paying for it when the window first appears keeps the first loaded recording, which usually arrives
// as an import ends, from freezing the window. The page is shown and hidden again before anything is painted.
void VideoPreview::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    message_->setFixedHeight(2 * message_->fontMetrics().lineSpacing());
    if (video_surface_ready_) return;
    video_surface_ready_ = true;
    QWidget* current = display_->currentWidget();
    show_page(video_);
    show_page(current);
}

QSize VideoPreview::minimumSizeHint() const {
    const QSize around = QWidget::minimumSizeHint();  // the bar and the message line
    return {std::max(around.width(), PICTURE_MINIMUM.width()), around.height() + PICTURE_MINIMUM.height()};
}

// A page that is not current keeps the size it had when it last showed, and the stack sizes only its current
// page: the video page's native surface would come up at that old size, over the bar, until the layout
// caught up. Each page therefore takes the display's size before it shows.
void VideoPreview::show_page(QWidget* page) {
    page->setGeometry(display_->contentsRect());
    display_->setCurrentWidget(page);
}

void VideoPreview::load(const std::filesystem::path& video, const std::optional<std::filesystem::path>& audio,
                        bool autoplay, std::int64_t known_length_ms) {
    if (!playable_file(video)) return show_missing(MISSING_VIDEO_TEXT);
    if (audio && !playable_file(*audio)) return show_missing(MISSING_AUDIO_TEXT);
    if (path_ == video && audio_path_ == audio) return;

    play_pending_ = false;
    picture_seen_ = false;
    pictured_ = false;
    reopening_ = false;
    reopen_count_ = 0;
    resume_at_ = -1;
    player_->stop();
    audio_player_->stop();
    path_ = video;
    audio_path_ = audio;
    known_length_ms_ = std::max<std::int64_t>(known_length_ms, 0);
    measured_length_ms_ = 0;  // the previous file's length is not this one's
    show_page(video_);
    message_->setText(LOADED_TEXT);
    message_->hide();
    show_sound_state();
    reset_timeline();
    player_->setSource(file_url(video));
    audio_player_->setSource(audio ? file_url(*audio) : QUrl());
    loading_timer_.start(opening_limit_ms_);
    set_controls_enabled(true);
    if (autoplay) start_playback();
}

void VideoPreview::show_missing(const QString& text) {
    clear();
    message_->setText(text);
    message_->show();
}

void VideoPreview::clear() {
    play_pending_ = false;
    reopening_ = false;
    resume_at_ = -1;
    reopen_count_ = 0;
    stall_timer_.stop();
    loading_timer_.stop();
    player_->stop();
    audio_player_->stop();
    player_->setSource(QUrl());
    audio_player_->setSource(QUrl());
    path_.reset();
    audio_path_.reset();
    known_length_ms_ = 0;
    measured_length_ms_ = 0;
    show_page(empty_);
    reset_timeline();
    message_->setText(CHOOSE_TEXT);
    message_->hide();
    set_controls_enabled(false);
}

bool VideoPreview::close() {
    clear();
    return QWidget::close();
}

void VideoPreview::toggle_playback() {
    if (!path_) return;
    if (player_->playbackState() == QMediaPlayer::PlayingState) {
        player_->pause();
        if (audio_path_) audio_player_->pause();
        return;
    }
    if (play_pending_) {  // a second press before the files were ready takes the wish back
        play_pending_ = false;
        return;
    }
    if (player_->mediaStatus() == QMediaPlayer::EndOfMedia) seek(0);
    start_playback();
}

void VideoPreview::start_playback() {
    play_pending_ = true;
    start_when_ready();
}

// Playing is started only once the back-end has opened both files. Asking a player to play while it still
// builds its decoding chain races with the chain's own start-up: the picture may then never start while the
// player reports that it plays. Waiting for the separate audio as well lets both start from the same place.
bool VideoPreview::ready_to_play() const {
    const auto settled = [](const QMediaPlayer& p) {
        const QMediaPlayer::MediaStatus status = p.mediaStatus();
        return status != QMediaPlayer::NoMedia && status != QMediaPlayer::LoadingMedia;
    };
    if (!settled(*player_)) return false;
    return !audio_path_ || settled(*audio_player_) || audio_player_->error() != QMediaPlayer::NoError;
}

void VideoPreview::start_when_ready() {
    if (!play_pending_ || !path_ || !ready_to_play()) return;
    play_pending_ = false;
    if (!controls_enabled_) return;  // the video failed while loading: its message is showing
    if (resume_at_ > 0) player_->setPosition(resume_at_);
    resume_at_ = -1;
    player_->play();
}

void VideoPreview::on_video_status(QMediaPlayer::MediaStatus status) {
    if (status == QMediaPlayer::LoadedMedia) message_->setText(READY_TEXT);
    // Some back-ends mark a file they cannot parse as invalid without raising an error.
    if (status == QMediaPlayer::InvalidMedia) on_video_error();
    // A playback of a second or more that reached the end without a single picture is a stall too, however
    // short the file.
    if (status == QMediaPlayer::EndOfMedia && player_->hasVideo() && !picture_seen_ &&
        player_->duration() - run_start_ >= 1000) {
        return on_stall();
    }
    start_when_ready();
}

void VideoPreview::note_progress() {
    since_progress_.start();
}

// A player can report that it plays while its picture never starts (a decoding chain that failed to come up
// without raising an error). The user would then watch a still picture, and the separate audio would play on
// alone. Playback that shows no new picture (or, for a file without video, no movement) for
// PLAYBACK_STALL_MS is therefore a stall (below).
void VideoPreview::check_stall() {
    if (player_->playbackState() != QMediaPlayer::PlayingState) {
        stall_timer_.stop();
        return;
    }
    if (!player_->hasVideo()) {
        const std::int64_t position = player_->position();
        if (position != progress_position_) {
            progress_position_ = position;
            note_progress();
        }
    }
    if (since_progress_.elapsed() < stall_limit_ms_) return;
    on_stall();
}

// The back-end hands each picture to the screen on this thread; when this thread was busy at the moment the
// video's decoding chain came up, that chain gives up on pictures for good and plays on without them. A fresh
// start of the chain brings them back, so a stalled video is opened again once and played on from where it
// stood; a second stall is a playback error.
void VideoPreview::on_stall() {
    stall_timer_.stop();
    const std::int64_t position =
        player_->mediaStatus() == QMediaPlayer::EndOfMedia ? 0 : player_->position();
    qWarning("Video playback stalled at %lld ms: no picture for %d ms while playing",
             static_cast<long long>(position), stall_limit_ms_);
    if (reopen(position, true)) return;
    if (audio_path_) audio_player_->pause();
    player_->pause();
    on_video_error();
}

// The back-end brings up the picture with the help of this thread and waits for it only about a second: when
// this thread was busy right then, the files may never finish opening, so nothing plays and no error comes.
// Files still opening after OPENING_LIMIT_MS are treated like a stall: opened again once, then reported.
void VideoPreview::check_loading() {
    const auto loading = [](const QMediaPlayer& p) { return p.mediaStatus() == QMediaPlayer::LoadingMedia; };
    if (!path_ || reopening_ || !controls_enabled_) return;
    if (!loading(*player_) && !(audio_path_ && loading(*audio_player_))) return;
    qWarning("Video still opening after %d ms", opening_limit_ms_);
    if (reopen(0, play_pending_)) return;
    play_pending_ = false;
    on_video_error();
}

bool VideoPreview::reopen(std::int64_t position, bool play) {
    if (!path_ || reopen_count_ >= SURFACE_REOPEN_LIMIT) return false;
    ++reopen_count_;
    reopening_ = true;
    // Outside the player's own signal, which may be reporting the end of the file or an error right now.
    QMetaObject::invokeMethod(
        this,
        [this, opened = *path_, position, play] {
            if (path_ != opened) return;
            reopening_ = false;
            resume_at_ = position;
            player_->setSource(QUrl());  // stops the separate audio through the playback-state rule
            player_->setSource(file_url(opened));
            if (audio_path_ && audio_player_->mediaStatus() == QMediaPlayer::LoadingMedia) {
                audio_player_->setSource(QUrl());
                audio_player_->setSource(file_url(*audio_path_));
            }
            loading_timer_.start(opening_limit_ms_);
            if (play) start_playback();
        },
        Qt::QueuedConnection);
    return true;
}

void VideoPreview::seek(std::int64_t position_ms) {
    note_progress();  // a seek restarts the wait for the next picture
    player_->setPosition(position_ms);
    if (audio_path_) audio_player_->setPosition(position_ms);
}

void VideoPreview::set_muted(bool muted) {
    audio_->setMuted(muted);
    audio_player_output_->setMuted(muted);
    if (mute_->isChecked() != muted) mute_->setChecked(muted);
    show_sound_state();
}

void VideoPreview::show_sound_state() {
    const bool muted = mute_->isChecked();
    mute_->setIcon(icon(muted ? "volume-x" : "volume-2", "#ffffff", 18));
    mute_->setToolTip(muted ? "消音中です。押すと音声が出ます" : "押すと消音します");
    // Where the person checks the sound, say so when this PC has nowhere to play it.
    const bool no_output = QMediaDevices::audioOutputs().isEmpty();
    if (no_output && path_) {
        message_->setText(NO_OUTPUT_TEXT);
        message_->show();
    } else if (message_->text() == NO_OUTPUT_TEXT) {
        message_->setText(path_ ? LOADED_TEXT : CHOOSE_TEXT);
        message_->hide();
    }
}

void VideoPreview::reset_timeline() {
    timeline_->setRange(0, 0);
    clock_->setText(path_ ? time_text(0) : QString(UNKNOWN_TIME_TEXT));
    show_length();
}

// The file's own length once the player has measured it; until then the length the list shows, so the two
// never disagree and the bar never claims a length of nothing.
void VideoPreview::show_length() {
    const std::int64_t length = !path_ ? 0 : measured_length_ms_ > 0 ? measured_length_ms_ : known_length_ms_;
    length_->setText(length > 0 ? time_text(length) : QString(UNKNOWN_TIME_TEXT));
}

void VideoPreview::set_controls_enabled(bool enabled) {
    controls_enabled_ = enabled;
    play_button_->setEnabled(enabled);
    mute_->setEnabled(enabled);
    timeline_->setEnabled(enabled && player_->isSeekable());
}

void VideoPreview::on_position(std::int64_t position) {
    if (audio_path_ && std::abs(audio_player_->position() - position) > AUDIO_DRIFT_TOLERANCE_MS) {
        audio_player_->setPosition(position);
    }
    if (!timeline_->isSliderDown()) timeline_->setValue(static_cast<int>(position));
    clock_->setText(path_ ? time_text(position) : QString(UNKNOWN_TIME_TEXT));
    show_length();
}

void VideoPreview::on_duration(std::int64_t duration) {
    measured_length_ms_ = path_ ? std::max<std::int64_t>(duration, 0) : 0;
    timeline_->setRange(0, static_cast<int>(std::max<std::int64_t>(duration, 0)));
    on_position(player_->position());
}

void VideoPreview::on_playback_state(QMediaPlayer::PlaybackState state) {
    update_play_icon();
    if (state == QMediaPlayer::PlayingState) {
        picture_seen_ = false;
        run_start_ = player_->position();
        progress_position_ = -1;
        note_progress();
        stall_timer_.start();
    } else {
        stall_timer_.stop();
    }
    if (!audio_path_) return;
    switch (state) {
        case QMediaPlayer::PlayingState:
            audio_player_->setPosition(player_->position());
            audio_player_->play();
            break;
        case QMediaPlayer::PausedState:
            audio_player_->pause();
            break;
        case QMediaPlayer::StoppedState:
            audio_player_->stop();
            break;
    }
}

void VideoPreview::update_play_icon() {
    const bool playing = player_->playbackState() == QMediaPlayer::PlayingState;
    play_button_->setIcon(icon(playing ? "pause" : "play", "#ffffff", 18));
}

void VideoPreview::on_video_error() {
    if (!path_ || reopening_) return;  // the failed attempt's further reports
    // The same busy moment that costs a stall can fail the video's start outright (the chain reports a
    // data-stream error before any picture). A video that failed before its first picture is opened once
    // more; a file that really cannot be played fails the second time too.
    if (!pictured_ && player_->error() != QMediaPlayer::NoError) {
        const bool play = play_pending_ || player_->playbackState() == QMediaPlayer::PlayingState;
        if (reopen(0, play)) {
            qWarning("Video failed before its first picture (%s); opening it again",
                     qPrintable(player_->errorString()));
            return;
        }
    }
    message_->setText(VIDEO_ERROR_TEXT);
    message_->show();
    set_controls_enabled(false);
}

void VideoPreview::on_audio_error() {
    if (!audio_path_) return;
    message_->setText(AUDIO_ERROR_TEXT);
    message_->show();
}

}  // namespace merovane
