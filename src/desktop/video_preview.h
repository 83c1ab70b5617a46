// The player in the window's right pane, where staff watch and listen to a recording before approving it. It
// plays a local video file and, for recordings whose sound is a separate file, a second audio-only player
// that is kept within 250 ms of the video. The media back-end check drives the same widget without a window.
// User-interface thread only; the players report through Qt signals on that thread.
#pragma once

#include <QAudioOutput>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QString>
#include <QVideoWidget>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace merovane {

// Separate audio that drifts more than this from the video is moved back to the video's position.
inline constexpr std::int64_t AUDIO_DRIFT_TOLERANCE_MS = 250;

// "05:07" below one hour, "1:02:03" from one hour on; negative values count as 0.
QString time_text(std::int64_t milliseconds);

class VideoPreview : public QWidget {
    Q_OBJECT
  public:
    explicit VideoPreview(QWidget* parent = nullptr);

    // An absent audio path means the sound is embedded in the video. Loading the same two files again does
    // nothing, so list rebuilds never restart or pause playback.
    void load(const std::filesystem::path& video,
              const std::optional<std::filesystem::path>& audio = std::nullopt, bool autoplay = false);
    // Unloads everything and shows the empty page.
    void clear();
    void toggle_playback();
    // Sets the video and the separate audio to the same position.
    void seek(std::int64_t position_ms);
    void set_muted(bool muted);
    // Clears, then closes the widget.
    bool close();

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

  private:
    void show_missing(const QString& text);
    void reset_timeline();
    void set_controls_enabled(bool enabled);
    void on_position(std::int64_t position);
    void on_duration(std::int64_t duration);
    void on_playback_state(QMediaPlayer::PlaybackState state);
    void on_video_error();
    void on_audio_error();
    void update_play_icon();

    std::optional<std::filesystem::path> path_;
    std::optional<std::filesystem::path> audio_path_;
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
    bool controls_enabled_ = false;
};

}  // namespace merovane
