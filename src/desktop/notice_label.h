// A label whose text decides its visibility: shown exactly when the new text is non-empty. An explicit hide
// after setting a text still hides it.
#pragma once

#include <QLabel>

namespace merovane {

class NoticeLabel : public QLabel {
    Q_OBJECT
  public:
    using QLabel::QLabel;

  public slots:
    void setText(const QString& text) {
        QLabel::setText(text);
        setVisible(!text.isEmpty());
    }
};

}  // namespace merovane
