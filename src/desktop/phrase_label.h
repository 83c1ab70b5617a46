// A label for a short Japanese title that wraps between phrases (see phrase_breaks) instead of wherever the
// width runs out, so no line holds a lone character and no word is cut in two. text() stays the whole text;
// the label's height follows the lines its width needs.
#pragma once

#include <QLabel>
#include <QStringList>

namespace merovane {

// `text` in the lines phrase_breaks chooses for `width` pixels of `metrics`.
QStringList phrase_lines(const QString& text, const QFontMetrics& metrics, int width);

class PhraseLabel : public QLabel {
  public:
    using QLabel::QLabel;

    // The lines shown at the label's present width.
    QStringList lines() const { return phrase_lines(text(), fontMetrics(), contentsRect().width()); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int frame_width() const;
    int frame_height() const;
};

}  // namespace merovane
