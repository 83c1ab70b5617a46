#include "desktop/recording_list.h"

#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>

#include "desktop/icons.h"
#include "desktop/phrase_label.h"

namespace merovane {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr int REASON_TOP = 33;  // a problem card's state starts below its title line
constexpr int REASON_GAP = 2;   // between the state and the reason
constexpr int CARD_MARGIN = 6;  // the card's inset from its row, top and bottom together
constexpr int MAX_REASON_LINES = 6;
constexpr int CHIP_BAND = 4 + 21 + 8;  // a gap, the chip, the space below it

QFont sized(const QFont& base, int points, bool bold = false) {
    QFont font = base;
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

// The state and the reason of a problem card, wrapped to `width`; the reason is held to a few lines (the tip
// has the rest).
struct ProblemText {
    QString state;
    QString reason;
    int state_height = 0;
    int reason_height = 0;
};

ProblemText problem_text(const QFont& base, const QModelIndex& index, int width) {
    ProblemText text;
    text.state = index.data(Qt::DisplayRole).toString().section('\n', 1);
    text.reason = index.data(REASON_ROLE).toString();
    const QFontMetrics state_metrics(sized(base, 11, true));
    const QFontMetrics reason_metrics(sized(base, 10));
    // The state is a short title: it breaks between its phrases, as the detail pane's title does.
    text.state = phrase_lines(text.state, state_metrics, width).join('\n');
    text.state_height =
        state_metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text.state).height();
    if (!text.reason.isEmpty()) {
        const int most = reason_metrics.lineSpacing() * MAX_REASON_LINES;
        text.reason_height = std::min(
            most,
            reason_metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text.reason).height());
    }
    return text;
}

bool is_problem_card(const QModelIndex& index) {
    return !index.data(PROBLEM_NAME_ROLE).toString().isEmpty() && index.data(PATH_ROLE).toString().isEmpty();
}

constexpr int LINE_HEIGHT = 21;  // the chip's and the mark's
constexpr int MARK_ICON = 14;
constexpr int MARK_WORDS_GAP = 4;  // between the mark's icon and its words
constexpr int MARK_CHIP_GAP = 8;   // between the mark and the chip

}  // namespace

MarkAndChip mark_and_chip(const CardLines& lines, const QString& chip, bool busy, bool verified,
                          const QFont& base) {
    MarkAndChip out;
    const QRect& card = lines.card;
    const int top = card.bottom() - 8 - LINE_HEIGHT;
    const int left = card.left() + 15;
    const int words = QFontMetrics(sized(base, 10)).horizontalAdvance(VERIFIED_MARK);
    const int whole_mark = MARK_ICON + MARK_WORDS_GAP + words;
    if (verified) out.mark = QRect(left, top, whole_mark, LINE_HEIGHT + 1);
    if (chip.isEmpty()) return out;
    // A busy chip keeps the width of its widest dots while they move.
    const QFontMetrics metrics(sized(base, 11));
    const int width = metrics.horizontalAdvance(busy ? QString(BUSY_CHIP) : chip) + 22;
    out.chip =
        QRect(QPoint(card.right() + 1 - width - 10, top), QPoint(card.right() - 10, top + LINE_HEIGHT));
    out.chip_text = chip;
    const auto give_way = [&](int from) {
        if (out.chip.left() >= from) return;
        out.chip.setLeft(from);
        out.chip_text = metrics.elidedText(chip, Qt::ElideRight, std::max(0, out.chip.width() - 22));
    };
    give_way(left);  // never wider than the card
    if (!verified || out.mark.right() + MARK_CHIP_GAP < out.chip.left()) return out;
    // No room beside the chip: the mark goes to the end of the line above, after the length and size, with
    // its words when they fit there.
    const QRect& above = lines.detail_band;
    const int above_right = card.right() - 12;
    for (const int mark_width : {whole_mark, MARK_ICON}) {
        if (above.isEmpty() || lines.detail_end + MARK_CHIP_GAP + mark_width > above_right) continue;
        out.mark = QRect(above_right - mark_width + 1, above.top(), mark_width,
                         std::min(above.height(), out.chip.top() - above.top()));
        out.mark_words = mark_width == whole_mark;
        return out;
    }
    // Not even there: its icon stays beside the chip, whose text gives way.
    out.mark_words = false;
    out.mark.setWidth(MARK_ICON);
    give_way(out.mark.right() + MARK_CHIP_GAP + 1);
    return out;
}

RecordingListItem::RecordingListItem(const QStringList& columns) {
    if (!columns.isEmpty()) QListWidgetItem::setText(columns.at(0));
    if (columns.size() > 1) state_text_ = columns.at(1);
}

QString RecordingListItem::text(int column) const {
    return column == 0 ? QListWidgetItem::text() : state_text_;
}

void RecordingListItem::setText(int column, const QString& text) {
    if (column == 0) {
        QListWidgetItem::setText(text);
    } else {
        state_text_ = text;
    }
}

QString RecordingListItem::toolTip(int column) const {
    return column == 0 ? QListWidgetItem::toolTip() : state_tool_tip_;
}

void RecordingListItem::setToolTip(int column, const QString& tip) {
    if (column == 0) {
        QListWidgetItem::setToolTip(tip);
    } else {
        state_tool_tip_ = tip;
    }
}

QVariant RecordingListItem::data(int, int role) const {
    return QListWidgetItem::data(role);
}

void RecordingListItem::setData(int, int role, const QVariant& value) {
    QListWidgetItem::setData(role, value);
}

RecordingList::RecordingList(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setItemDelegate(new RecordingCard(this));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Cards differ in height (a caption, a wrapped reason) and follow the list's width.
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
}

void RecordingList::set_rows(const std::vector<ListRow>& rows) {
    const bool blocked = blockSignals(true);
    setUpdatesEnabled(false);
    clear();
    for (const ListRow& row : rows) {
        auto* item = new RecordingListItem({qs(row.title + "\n" + row.detail)});
        if (row.folder) item->setData(PATH_ROLE, QString::fromStdU16String(row.folder->u16string()));
        item->setData(CHIP_ROLE, qs(row.chip));
        if (row.problem_name) item->setData(PROBLEM_NAME_ROLE, qs(*row.problem_name));
        item->setData(BUSY_ROLE, row.busy);
        if (!row.caption.empty()) item->setData(CAPTION_ROLE, qs(row.caption));
        item->setData(VERIFIED_ROLE, row.verified);
        if (!row.reason.empty()) item->setData(REASON_ROLE, qs(row.reason));
        item->QListWidgetItem::setToolTip(qs(row.tooltip));
        if (row.busy || row.locked) item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
        addItem(item);
    }
    setUpdatesEnabled(true);
    blockSignals(blocked);
}

int RecordingList::relative_selectable_row(int offset) const {
    const int current = currentRow();
    if (current < 0 || offset == 0) return -1;
    for (int row = current + offset; row >= 0 && row < count(); row += offset) {
        if (item(row)->flags() & Qt::ItemIsSelectable) return row;
    }
    return -1;
}

bool RecordingList::any_busy() const {
    for (int row = 0; row < count(); ++row) {
        if (item(row)->data(BUSY_ROLE).toBool()) return true;
    }
    return false;
}

void RecordingList::set_busy_dots(int dots) {
    const QString chip(dots, QChar(0x2022));
    for (int row = 0; row < count(); ++row) {
        if (item(row)->data(BUSY_ROLE).toBool()) item(row)->setData(CHIP_ROLE, chip);
    }
}

int RecordingCard::card_height(const QStyleOptionViewItem& option, const QModelIndex& index,
                               int width) const {
    if (is_problem_card(index)) {
        const ProblemText text = problem_text(option.font, index, width - 4 - 32);
        const int body = text.state_height + (text.reason_height > 0 ? REASON_GAP + text.reason_height : 0);
        return std::max(CARD_HEIGHT, REASON_TOP + body + CHIP_BAND + CARD_MARGIN);
    }
    if (index.data(PATH_ROLE).toString().isEmpty()) return CARD_HEIGHT;
    return index.data(CAPTION_ROLE).toString().isEmpty() ? RECORDING_CARD_HEIGHT : CAPTION_CARD_HEIGHT;
}

QSize RecordingCard::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The list's own width: the option of a size query carries no rectangle. A card is measured for the
    // width it has beside the scroll bar even while none shows: the list does not measure its cards again
    // when a scroll bar comes and narrows them, and a reason wrapped once more then pushed the chip under
    // the next card. Without a scroll bar a card may keep a little room below its text.
    const auto* view = qobject_cast<const QAbstractScrollArea*>(parent());
    int width = view ? view->viewport()->width() : option.rect.width();
    if (view && !view->verticalScrollBar()->isVisible())
        width -= view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view->verticalScrollBar());
    return QSize(width, card_height(option, index, width));
}

void RecordingCard::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const {
    painter->save();
    const QRect card = option.rect.adjusted(0, 3, -4, -3);
    const bool selected = option.state & QStyle::State_Selected;
    painter->fillRect(card, QColor(selected ? "#ffedbd" : "#ffffff"));

    const QStringList lines = index.data(Qt::DisplayRole).toString().split('\n');
    const QString chip = index.data(CHIP_ROLE).toString();
    const bool busy = index.data(BUSY_ROLE).toBool();
    const bool has_path = !index.data(PATH_ROLE).toString().isEmpty();
    const bool has_problem = !index.data(PROBLEM_NAME_ROLE).toString().isEmpty();
    const bool problem_card = is_problem_card(index);
    const QString caption = index.data(CAPTION_ROLE).toString();

    const QFont small = sized(option.font, 11);
    const QFontMetrics small_metrics(small);
    // The chip stands on the card's last line; a problem card's state and reason take the whole width above
    // it. A recording's card has its caption, then its length and size on a line of their own, whole at the
    // list's narrowest, and its verified mark beside the chip or after the length and size; other cards share
    // their last line between the detail and the chip.
    const bool recording_card = has_path;
    const int detail_top = card.top() + 31 + (recording_card && !caption.isEmpty() ? 20 : 0);
    const int detail_left = has_path && !has_problem ? 34 : 16;
    CardLines card_lines{card, QRect(), 0};
    if (recording_card && lines.size() > 1) {
        card_lines.detail_band = QRect(card.left(), detail_top, card.width(), 20);
        card_lines.detail_end = card.left() + detail_left + small_metrics.horizontalAdvance(lines.at(1));
    }
    const MarkAndChip last_line =
        mark_and_chip(card_lines, chip, busy, index.data(VERIFIED_ROLE).toBool(), option.font);
    const QRect chip_rect = last_line.chip;
    const int chip_width = chip_rect.width();

    const QFont title_font = sized(option.font, 12, true);
    painter->setFont(title_font);
    painter->setPen(QColor("#171717"));
    const QRect title_rect(card.left() + 16, card.top() + 7, card.width() - 28, 24);
    painter->drawText(
        title_rect, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(title_font).elidedText(lines.value(0), Qt::ElideRight, title_rect.width()));

    // The verified mark, where the chip leaves it room.
    if (!last_line.mark.isEmpty()) {
        const QRect mark = last_line.mark;
        icon("circle-check", "#27613f", MARK_ICON)
            .paint(painter, QRect(mark.left(), mark.center().y() - MARK_ICON / 2, MARK_ICON, MARK_ICON));
        if (last_line.mark_words) {
            painter->setFont(sized(option.font, 10));
            painter->setPen(QColor("#27613f"));
            painter->drawText(mark.adjusted(MARK_ICON + MARK_WORDS_GAP, 0, 0, 0),
                              Qt::AlignLeft | Qt::AlignVCenter, VERIFIED_MARK);
        }
    }

    if (!chip.isEmpty()) {
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QColor(busy ? "#d2c59d" : "#aaa9a3"));
        painter->setBrush(QColor(busy ? "#fff4d6" : "#f7f7f4"));
        painter->drawRoundedRect(chip_rect, 11, 11);
        painter->setFont(small);
        painter->setPen(QColor("#343434"));
        painter->drawText(chip_rect, Qt::AlignCenter, last_line.chip_text);
    }

    if (problem_card) {
        const int width = card.width() - 32;
        const ProblemText text = problem_text(option.font, index, width);
        const QRect state_rect(card.left() + 16, card.top() + REASON_TOP, width, text.state_height);
        painter->setFont(sized(option.font, 11, true));
        painter->setPen(QColor("#343434"));
        painter->drawText(state_rect, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text.state);
        if (text.reason_height > 0) {
            painter->setFont(sized(option.font, 10));
            painter->setPen(QColor("#575757"));
            const QRect reason_rect(card.left() + 16, state_rect.bottom() + 1 + REASON_GAP, width,
                                    text.reason_height);
            painter->setClipRect(reason_rect);
            painter->drawText(reason_rect, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text.reason);
        }
        painter->restore();
        return;
    }

    int line_top = card.top() + 31;
    if (recording_card && !caption.isEmpty()) {
        painter->setFont(small);
        painter->setPen(QColor("#343434"));
        const QRect caption_rect(card.left() + 16, line_top, card.width() - 28, 20);
        painter->drawText(caption_rect, Qt::AlignLeft | Qt::AlignVCenter,
                          small_metrics.elidedText(caption, Qt::ElideRight, caption_rect.width()));
        line_top += 20;
    }
    if (lines.size() > 1) {
        const QRect band =
            recording_card ? QRect(card.left(), line_top, card.width(), 20)
                           : QRect(card.left(), chip_rect.top() - 2, card.width(), chip_rect.height() + 4);
        const int text_left = detail_left;
        if (has_path && !has_problem) {
            icon("play", DEFAULT_ICON_COLOR, 14)
                .paint(painter, QRect(card.left() + 15, band.center().y() - 7, 14, 14));
        }
        const int room = card.width() - text_left - 12 - (recording_card ? 0 : chip_width + 6);
        painter->setFont(small);
        painter->setPen(QColor("#575757"));
        painter->drawText(QRect(card.left() + text_left, band.top(), room, band.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          small_metrics.elidedText(lines.at(1), Qt::ElideRight, room));
    }
    painter->restore();
}

}  // namespace merovane
