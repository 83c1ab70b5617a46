#include "desktop/recording_list.h"

#include <QFontMetrics>
#include <QPainter>

#include "desktop/icons.h"

namespace merovane {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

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
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setItemDelegate(new RecordingCard(this));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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

QSize RecordingCard::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(option.rect.width(), CARD_HEIGHT);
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

    QFont title_font = option.font;
    title_font.setPointSize(12);
    title_font.setBold(true);
    painter->setFont(title_font);
    painter->setPen(QColor("#171717"));
    const QRect title_rect = card.adjusted(16, 7, -12, -34);
    painter->drawText(title_rect, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(title_font).elidedText(lines.value(0), Qt::ElideRight, card.width() - 28));

    QFont small = option.font;
    small.setPointSize(11);
    const QFontMetrics small_metrics(small);
    int chip_width = 0;
    if (!chip.isEmpty()) {
        chip_width = small_metrics.horizontalAdvance(busy ? QString(BUSY_CHIP) : chip) + 22;
        const QRect chip_rect(QPoint(card.left() + card.width() - chip_width - 10, card.top() + 37),
                              QPoint(card.right() - 10, card.bottom() - 8));
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QColor(busy ? "#d2c59d" : "#aaa9a3"));
        painter->setBrush(QColor(busy ? "#fff4d6" : "#f7f7f4"));
        painter->drawRoundedRect(chip_rect, 11, 11);
        painter->setFont(small);
        painter->setPen(QColor("#343434"));
        painter->drawText(chip_rect, Qt::AlignCenter, chip);
    }
    if (lines.size() > 1) {
        int text_left = 16;
        if (has_path && !has_problem) {
            const QRect icon_rect(QPoint(card.left() + 15, card.top() + 43),
                                  QPoint(card.left() + 29, card.bottom() - 12));
            icon("play", DEFAULT_ICON_COLOR, 14).paint(painter, icon_rect);
            text_left = 34;
        }
        painter->setFont(small);
        painter->setPen(QColor("#575757"));
        const QRect detail_rect(QPoint(card.left() + text_left, card.top() + 39),
                                QPoint(card.right() - chip_width - 18, card.bottom() - 7));
        painter->drawText(detail_rect, Qt::AlignLeft | Qt::AlignVCenter,
                          small_metrics.elidedText(lines.at(1), Qt::ElideRight,
                                                   card.width() - chip_width - text_left - 18));
    }
    painter->restore();
}

}  // namespace merovane
