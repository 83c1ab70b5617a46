// The left rail's list widget: one painted card per row (RecordingCard), rows filled from the plain ListRow
// model, selectable-row navigation and the busy-dot animation. The list keeps no state beyond its rows.
#pragma once

#include <QListWidget>
#include <QListWidgetItem>
#include <QStyledItemDelegate>

#include <vector>

#include "desktop/recording_rows.h"

namespace merovane {

// Item data roles of a card.
inline constexpr int PATH_ROLE = Qt::UserRole;              // recording folder (library rows)
inline constexpr int CHIP_ROLE = Qt::UserRole + 1;          // chip text
inline constexpr int PROBLEM_NAME_ROLE = Qt::UserRole + 2;  // device recording name of a problem
inline constexpr int BUSY_ROLE = Qt::UserRole + 3;          // work in progress: not selectable
inline constexpr int CAPTION_ROLE = Qt::UserRole + 4;       // the recording's title or note (library rows)
inline constexpr int VERIFIED_ROLE = Qt::UserRole + 5;      // PC copy verified against the device
inline constexpr int REASON_ROLE = Qt::UserRole + 6;        // why a problem row is one, shown in full

// A card of two lines (a finished upload, work in progress); a recording's card has its length and size on a
// line of their own above its mark and chip, and its caption above them when it has one; a problem card is as
// high as its state and reason need.
inline constexpr int CARD_HEIGHT = 72;
inline constexpr int RECORDING_CARD_HEIGHT = 86;
inline constexpr int CAPTION_CARD_HEIGHT = 106;

// A list item that also accepts the calls of a two-column tree item: column 0 is the item's own text and tool
// tip, column 1 a separate state text and tool tip that is kept but never drawn.
class RecordingListItem : public QListWidgetItem {
  public:
    explicit RecordingListItem(const QStringList& columns = {});

    QString text(int column = 0) const;
    void setText(int column, const QString& text);
    QString toolTip(int column = 0) const;
    void setToolTip(int column, const QString& tip);
    QVariant data(int role) const override { return QListWidgetItem::data(role); }
    QVariant data(int column, int role) const;
    void setData(int role, const QVariant& value) override { QListWidgetItem::setData(role, value); }
    void setData(int column, int role, const QVariant& value);

  private:
    QString state_text_;
    QString state_tool_tip_;
};

class RecordingList : public QListWidget {
    Q_OBJECT
  public:
    explicit RecordingList(QWidget* parent = nullptr);

    int topLevelItemCount() const { return count(); }
    QListWidgetItem* topLevelItem(int row) const { return item(row); }
    void addTopLevelItem(QListWidgetItem* item) { addItem(item); }
    int indexOfTopLevelItem(QListWidgetItem* item) const { return row(item); }

    // Replaces every row by `rows`, with change notifications blocked.
    void set_rows(const std::vector<ListRow>& rows);
    // The nearest selectable row from the current row in the direction of `offset` (-1 or +1), or -1 when
    // there is no current row or none lies that way. No wrap-around.
    int relative_selectable_row(int offset) const;
    bool any_busy() const;
    // Gives every busy row's chip `dots` bullet characters.
    void set_busy_dots(int dots);
};

// Where a recording card puts its verified mark and its chip. The chip stands at the right end of the last
// line, the mark at its left; a chip too wide to leave the mark room (an upload's percentage in a narrow
// list) sends the mark to the end of the line above, after the length and size, with its words when they fit
// there, else its icon (the row's tip still says it). Only where neither fits does the chip's text give way
// beside the icon. The two never overlap, at any list width.
struct CardLines {
    QRect card;
    QRect detail_band;   // the length-and-size line; empty on other cards
    int detail_end = 0;  // where its text ends
};
struct MarkAndChip {
    QRect mark;  // empty without a mark
    bool mark_words = true;
    QRect chip;  // empty without a chip
    QString chip_text;
};
MarkAndChip mark_and_chip(const CardLines& lines, const QString& chip, bool busy, bool verified,
                          const QFont& base);

// Paints one card per row. Rows are as high as their card: a problem's state and reason wrap at the list's
// width rather than being cut, so the list lays its rows out again when its width changes.
class RecordingCard : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The height of the card of `index` in a list `width` pixels wide.
    int card_height(const QStyleOptionViewItem& option, const QModelIndex& index, int width) const;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace merovane
