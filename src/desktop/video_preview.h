// The player in the window's right pane, where staff watch and listen to a recording before approving it. It
// plays a local video file and, for recordings whose sound is a separate file, a second audio-only player
// that is kept within 250 ms of the video. The media back-end check drives the same widget without a window.
// User-interface thread only; the players report through Qt signals on that thread.
#pragma once

#include <QAudioDevice>
#include <QAudioOutput>
#include <QElapsedTimer>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QString>
#include <QTimer>
#include <QVideoWidget>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace merovane {

// Separate audio that drifts more than this from the video is moved back to the video's position.
inline constexpr std::int64_t AUDIO_DRIFT_TOLERANCE_MS = 250;
// A video that plays for this long without a new picture or a moving position counts as a playback error:
// the user sees the error message instead of a still picture, and the separate audio stops with it.
inline constexpr int PLAYBACK_STALL_MS = 5000;
// Files that are still opening after this long count as a stall too (the back-end may wait for ever for a
// picture it could not bring up).
inline constexpr int OPENING_LIMIT_MS = 10000;
// How often a video that stalled, or failed before its first picture, is opened again and played on from
// where it stood before that counts as a playback error.
inline constexpr int SURFACE_REOPEN_LIMIT = 1;

// length_text as a QString: the same rule and form as the list's durations.
QString time_text(std::int64_t milliseconds);
// What the bar's clock and length read while there is no time to show.
inline constexpr const char* UNKNOWN_TIME_TEXT = "--:--";

class VideoPreview : public QWidget {
    Q_OBJECT
  public:
    explicit VideoPreview(QWidget* parent = nullptr);

    // An absent audio path means the sound is embedded in the video. Loading the same two files again does
    // nothing, so list rebuilds never restart or pause playback. `known_length_ms` is the recording's length
    // as the list knows it (0 when unknown): the bar shows it until the player has measured the file, and
    // 「--:--」 when neither knows it.
    void load(const std::filesystem::path& video,
              const std::optional<std::filesystem::path>& audio = std::nullopt, bool autoplay = false,
              std::int64_t known_length_ms = 0);
    // Unloads everything and shows the empty page.
    void clear();
    void toggle_playback();
    // Sets the video and the separate audio to the same position.
    void seek(std::int64_t position_ms);
    void set_muted(bool muted);
    // The sound control's icon and tip, and the notice when this PC has no sound output.
    void show_sound_state();
    // Clears, then closes the widget.
    bool close();
    // Room for the picture (320 x 200 at least), the playback bar and the message line.
    QSize minimumSizeHint() const override;

    const std::optional<std::filesystem::path>& video_path() const { return path_; }
    const std::optional<std::filesystem::path>& audio_path() const { return audio_path_; }
    QLabel* empty() const { return empty_; }
    QLabel* message() const { return message_; }
    QMediaPlayer* player() const { return player_; }
    QAudioOutput* audio() const { return audio_; }
    QMediaPlayer* audio_player() const { return audio_player_; }
    QAudioOutput* separate_audio_output() const { return audio_player_output_; }
    QVideoWidget* video() const { return video_; }
    QPushButton* play_button() const { return play_button_; }
    QPushButton* mute_control() const { return mute_; }
    QSlider* timeline() const { return timeline_; }
    QLabel* clock() const { return clock_; }
    QLabel* length_label() const { return length_; }
    bool controls_enabled() const { return controls_enabled_; }
    // Playback was asked for and starts as soon as the files are ready to play.
    bool playback_pending() const { return play_pending_; }
    // Tests shorten the stall limit so that a short clip can show it.
    void set_stall_limit_ms(int milliseconds) { stall_limit_ms_ = milliseconds; }
    void set_opening_limit_ms(int milliseconds) { opening_limit_ms_ = milliseconds; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void show_page(QWidget* page);
    void show_missing(const QString& text);
    void reset_timeline();
    void show_length();
    void set_controls_enabled(bool enabled);
    void on_position(std::int64_t position);
    void on_duration(std::int64_t duration);
    void on_playback_state(QMediaPlayer::PlaybackState state);
    void on_video_error();
    void on_audio_error();
    void update_play_icon();
    // Starts the video (and through the playback-state rule the separate audio) once both files are ready;
    // until then the wish is remembered.
    void start_playback();
    bool ready_to_play() const;
    void start_when_ready();
    void note_progress();
    void check_stall();
    void on_video_status(QMediaPlayer::MediaStatus status);
    void on_stall();
    void check_loading();
    // Opens the loaded video again (once per load) and goes on from `position`; false when that was done.
    bool reopen(std::int64_t position, bool play);

    std::optional<std::filesystem::path> path_;
    std::optional<std::filesystem::path> audio_path_;
    std::int64_t known_length_ms_ = 0;
    std::int64_t measured_length_ms_ = 0;  // the loaded file's length as the player reported it
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QMediaPlayer* audio_player_ = nullptr;
    QAudioOutput* audio_player_output_ = nullptr;
    QVideoWidget* video_ = nullptr;
    QLabel* empty_ = nullptr;
    QStackedWidget* display_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* play_button_ = nullptr;
    QSlider* timeline_ = nullptr;
    QLabel* clock_ = nullptr;
    QLabel* length_ = nullptr;
    QPushButton* mute_ = nullptr;
    QMediaDevices devices_;
    bool controls_enabled_ = false;
    bool video_surface_ready_ = false;
    bool play_pending_ = false;
    QTimer stall_timer_;
    QTimer loading_timer_;
    QElapsedTimer since_progress_;
    std::int64_t progress_position_ = -1;
    int stall_limit_ms_ = PLAYBACK_STALL_MS;
    int opening_limit_ms_ = OPENING_LIMIT_MS;
    bool picture_seen_ = false;  // during the current run of playing
    bool pictured_ = false;      // since the video was loaded
    bool reopening_ = false;
    int reopen_count_ = 0;
    std::int64_t resume_at_ = -1;
    std::int64_t run_start_ = 0;
};

}  // namespace merovane
