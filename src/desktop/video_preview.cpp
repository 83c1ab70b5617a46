#include "desktop/video_preview.h"

#include <QVBoxLayout>

namespace merovane {

VideoPreview::VideoPreview(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    display_ = new QStackedWidget(this);
    display_->setMinimumSize(320, 200);
    display_->setStyleSheet("background: #171916;");
    empty_ = new QLabel("録画を選ぶと、ここで再生できます。", display_);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    empty_->setStyleSheet("background: #171916; color: #ffffff;");
    video_page_ = new QLabel(display_);
    video_page_->setAlignment(Qt::AlignCenter);
    video_page_->setStyleSheet("background: #171916; color: #ffffff;");
    display_->addWidget(empty_);
    display_->addWidget(video_page_);
    layout->addWidget(display_);
}

void VideoPreview::load(const std::filesystem::path& video, const std::optional<std::filesystem::path>& audio,
                        bool) {
    if (video_ == video && audio_ == audio) return;
    video_ = video;
    audio_ = audio;
    video_page_->setText(QString::fromStdU16String(video.filename().u16string()));
    display_->setCurrentWidget(video_page_);
}

void VideoPreview::clear() {
    video_.reset();
    audio_.reset();
    display_->setCurrentWidget(empty_);
}

}  // namespace merovane
