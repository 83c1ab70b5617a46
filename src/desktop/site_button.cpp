#include "desktop/site_button.h"

#include <QHelpEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QToolTip>

#include <algorithm>

namespace merovane {

namespace {

// The least the button keeps for the name: about five ideographs, so an elided name still shows its ends.
constexpr int MINIMUM_NAME_CHARACTERS = 5;

}  // namespace

SiteButton::SiteButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    // A push button may not shrink below its size hint by default; this one gives way and elides instead.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

int SiteButton::room_besides_text() const {
    // Measured as the button measures its text for its size hint, so a name that fits is never elided.
    return QPushButton::sizeHint().width() - fontMetrics().size(Qt::TextShowMnemonic, text()).width();
}

QString SiteButton::shown_text() const {
    const int room = width() - room_besides_text();
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, std::max(room, 0));
}

QSize SiteButton::minimumSizeHint() const {
    const int name = std::min(fontMetrics().horizontalAdvance(text()),
                              fontMetrics().horizontalAdvance(QChar(0x4E00)) * MINIMUM_NAME_CHARACTERS);
    return QSize(room_besides_text() + name, QPushButton::minimumSizeHint().height());
}

void SiteButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = shown_text();
    painter.drawControl(QStyle::CE_PushButton, option);
}

QString SiteButton::tool_tip_text() const {
    return shown_text() == text() ? QString() : text();
}

bool SiteButton::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QPushButton::event(event);
    if (const QString tip = tool_tip_text(); !tip.isEmpty()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
    } else {
        QToolTip::hideText();
        event->ignore();
    }
    return true;
}

}  // namespace merovane
