/*
 * Breaks a label's text between phrases and uses the same lines to measure and to paint.
 * phrase_lines cuts the text at the chosen positions, heightForWidth counts the pieces and
 * paintEvent draws them. Both work with the width inside the contents margins, so the height
 * reported for a width matches what is painted at it. Nothing is cached: the breaks are computed
 * again on each call.
 */
#include "desktop/phrase_label.h"

#include <QPainter>

#include <algorithm>

#include "desktop/phrase_breaks.h"

namespace merovane {

QStringList phrase_lines(const QString& text, const QFontMetrics& metrics, int width) {
    const std::u16string whole = text.toStdU16String();
    // QString and u16string both index UTF-16 units, so the break positions fit either.
    const auto measure = [&](std::size_t from, std::size_t to) {
        return metrics.horizontalAdvance(text.mid(qsizetype(from), qsizetype(to - from)));
    };
    QStringList lines;
    std::size_t start = 0;
    for (const std::size_t next : phrase_breaks(whole, width, measure)) {
        lines << text.mid(qsizetype(start), qsizetype(next - start));
        start = next;
    }
    // With no breaks this is the whole text, so even an empty text counts as one line.
    lines << text.mid(qsizetype(start));
    return lines;
}

int PhraseLabel::frame_width() const {
    const QMargins m = contentsMargins();
    return m.left() + m.right();
}

int PhraseLabel::frame_height() const {
    const QMargins m = contentsMargins();
    return m.top() + m.bottom();
}

int PhraseLabel::heightForWidth(int width) const {
    const auto count = phrase_lines(text(), fontMetrics(), width - frame_width()).size();
    return int(count) * fontMetrics().lineSpacing() + frame_height();
}

QSize PhraseLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text()) + frame_width(),
            fontMetrics().lineSpacing() + frame_height()};
}

// Narrow enough to give way to the buttons beside it, wide enough for a phrase of a few characters.
QSize PhraseLabel::minimumSizeHint() const {
    const int width = std::min(sizeHint().width(), 5 * fontMetrics().horizontalAdvance(QChar(0x3042)));
    return {width, heightForWidth(width)};
}

void PhraseLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    const int step = fontMetrics().lineSpacing();
    const QStringList shown = lines();
    const int block = int(shown.size()) * step;
    int y = area.top();
    if (alignment() & Qt::AlignBottom) {
        // QRect::bottom() is top + height - 1, hence the + 1.
        y = area.bottom() + 1 - block;
    } else if (alignment() & Qt::AlignVCenter) {
        y = area.top() + (area.height() - block) / 2;
    }
    // y already places the block, so the label's vertical alignment is replaced by centring within
    // each line's strip.
    const Qt::Alignment across = (alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter;
    for (const QString& line : shown) {
        painter.drawText(QRect(area.left(), y, area.width(), step), int(across), line);
        y += step;
    }
}

}  // namespace merovane
