// A label whose text decides its visibility: shown exactly when the new text is non-empty. An explicit hide
// after setting a text still hides it.
//
// It can also hold one lasting line: the outcome of the person's last action (a saved upload, a discard).
// That line stays on top of every later text, which shows below it, until the window forgets it at the
// person's next action; so a re-read that follows a discard never wipes out what the discard did.
#pragma once

#include <QLabel>

namespace merovane {

class NoticeLabel : public QLabel {
    Q_OBJECT
  public:
    using QLabel::QLabel;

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
