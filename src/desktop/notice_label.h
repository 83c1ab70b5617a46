// The notice: a label whose text decides its visibility: shown exactly when the new text is non-empty. An
// explicit hide after setting a text still hides it.
//
// It can also hold one lasting line: the outcome of the person's last action (a saved upload, a discard).
// That line stays on top of every later text, which shows below it, until the window forgets it at the
// person's next action; so a re-read that follows a discard never wipes out what the discard did.
#pragma once

#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QToolTip>

namespace merovane {

// A word-wrapped label that keeps one height whatever its text, so a text coming, going or growing never
// moves what lies below it. A text that needs more room than the label has is cut at the end with "…", and
// the label's tip then gives it whole; text() is always the whole text.
class FittedLabel : public QLabel {
  public:
    using QLabel::QLabel;

    // Holds `lines` lines of `line_height` pixels inside the label's margins.
    void fix_lines(int lines, int line_height) {
        const QMargins m = contentsMargins();
        setFixedHeight(lines * line_height + m.top() + m.bottom());
    }
    // Whether the last paint had to cut the text.
    bool cut() const { return cut_; }

  protected:
    void paintEvent(QPaintEvent* event) override {
        const QRect area = contentsRect();
        const QString whole = text();
        cut_ = !fits(whole, area);
        if (!cut_) {
            QLabel::paintEvent(event);
            return;
        }
        // The longest start of the text that fits with the mark after it.
        qsizetype low = 0, high = whole.size();
        while (low < high) {
            const qsizetype mid = (low + high + 1) / 2;
            if (fits(whole.left(mid) + QStringLiteral("…"), area)) {
                low = mid;
            } else {
                high = mid - 1;
            }
        }
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(area, Qt::TextWordWrap | alignment(), whole.left(low) + QStringLiteral("…"));
    }

    bool event(QEvent* event) override {
        if (event->type() == QEvent::ToolTip && cut_ && toolTip().isEmpty()) {
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
            return true;
        }
        return QLabel::event(event);
    }

  private:
    bool fits(const QString& shown, const QRect& area) const {
        const QRect needed = fontMetrics().boundingRect(QRect(0, 0, area.width(), 1 << 20),
                                                        Qt::TextWordWrap | alignment(), shown);
        return needed.height() <= area.height();
    }

    bool cut_ = false;
};

class NoticeLabel : public FittedLabel {
    Q_OBJECT
  public:
    using FittedLabel::FittedLabel;

    // The text last given to setText, without the lasting line.
    QString current() const { return current_; }
    QString lasting() const { return lasting_; }

    // Shows `line` above the current text from now on; an empty line forgets it.
    void set_lasting(const QString& line) {
        lasting_ = line;
        setText(current_);
    }

  public slots:
    void setText(const QString& text) {
        current_ = text;
        QString shown = text;
        if (!lasting_.isEmpty())
            shown = text.isEmpty() || text == lasting_ ? lasting_ : lasting_ + "\n" + text;
        QLabel::setText(shown);
        setVisible(!shown.isEmpty());
    }

  private:
    QString current_;
    QString lasting_;
};

}  // namespace merovane
