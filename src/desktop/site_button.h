// The header's site button. A site name longer than the room the header leaves it is drawn elided in the
// middle, so its start and its end both stay readable at the window's smallest size, and hovering shows the
// whole name. text() is always the whole name; only the drawing is shortened.
#pragma once

#include <QPushButton>

namespace merovane {

class SiteButton : public QPushButton {
    Q_OBJECT
  public:
    explicit SiteButton(const QString& text, QWidget* parent = nullptr);

    // The text as drawn at the current width: the whole text, or the text elided in the middle.
    QString shown_text() const;
    // The whole text while it is elided, else nothing.
    QString tool_tip_text() const;
    // Room for a few characters of the name; the layout may give less than the whole name needs.
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    // The tool tip is the whole name, and only while the name is elided.
    bool event(QEvent* event) override;

  private:
    // What the button needs besides its text: padding, border, icon and the gap beside it.
    int room_besides_text() const;
};

}  // namespace merovane
