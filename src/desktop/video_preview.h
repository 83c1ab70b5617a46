// The preview area of the window. This stand-in keeps the interface the window drives (load, clear, the
// empty-state text) and shows the empty page in the player's colours; the media player replaces its body
// without changing the window.
#pragma once

#include <QLabel>
#include <QStackedWidget>
#include <QWidget>

#include <filesystem>
#include <optional>

namespace merovane {

class VideoPreview : public QWidget {
    Q_OBJECT
  public:
    explicit VideoPreview(QWidget* parent = nullptr);

    // Loading the same two files again does nothing, so list rebuilds never restart playback.
    void load(const std::filesystem::path& video,
              const std::optional<std::filesystem::path>& audio = std::nullopt, bool autoplay = false);
    void clear();
    void toggle_playback() {}
    QLabel* empty() const { return empty_; }

    const std::optional<std::filesystem::path>& video_path() const { return video_; }

  private:
    QStackedWidget* display_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* video_page_ = nullptr;
    std::optional<std::filesystem::path> video_;
    std::optional<std::filesystem::path> audio_;
};

}  // namespace merovane
