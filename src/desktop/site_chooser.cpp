/*
 * Builds the dialog and reduces its ending to one of three results: accepted, rejected or
 * SIGN_OUT. Rows are tied to sites_ only by their index, so sorting, inserting or removing rows
 * would make chosen() return the wrong site. The selection drives the accept button while the
 * dialog is open and is read again by chosen() afterwards.
 */
#include "desktop/site_chooser.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace merovane {

SiteChooser::SiteChooser(std::vector<AccountSite> sites, const std::optional<std::string>& last4,
                         QWidget* parent)
    : QDialog(parent), sites_(std::move(sites)) {
    setWindowTitle(SITE_CHOOSER_TITLE);
    setObjectName("siteChooser");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);

    // Widgets made without a parent are adopted by the dialog through its layouts, which then
    // deletes them.
    auto* prompt = new QLabel(SITE_CHOOSER_PROMPT);
    prompt->setWordWrap(true);
    column->addWidget(prompt);
    if (last4) {
        auto* who = new QLabel(QString::fromStdString("SMSアカウント · 末尾" + *last4));
        who->setObjectName("muted");
        column->addWidget(who);
    }

    list = new QListWidget;
    // A long name keeps its start and its end; the whole name is the row's tool tip.
    list->setTextElideMode(Qt::ElideMiddle);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setStyleSheet(
        "QListWidget { background: #ffffff; border: 1px solid #deded9; }"
        "QListWidget::item { padding: 9px 12px; }"
        "QListWidget::item:selected { background: #e5efc6; color: #111111; }");
    // Giving the list as parent appends the row and hands over its ownership, so row 0 is
    // sites_[0] and so on.
    for (const AccountSite& site : sites_) {
        auto* row = new QListWidgetItem(QString::fromStdString(site.name), list);
        row->setToolTip(QString::fromStdString(site.name));
    }
    column->addWidget(list, 1);

    auto* buttons = new QHBoxLayout;
    sign_out_button = new QPushButton(SITE_CHOOSER_SIGN_OUT);
    // Push buttons in a dialog are auto-default, so Enter with the focus here would otherwise sign
    // the person out.
    sign_out_button->setAutoDefault(false);
    buttons->addWidget(sign_out_button);
    buttons->addStretch();
    cancel_button = new QPushButton(SITE_CHOOSER_CANCEL);
    accept_button = new QPushButton(SITE_CHOOSER_ACCEPT);
    accept_button->setObjectName("upload");
    accept_button->setDefault(true);
    // No row is selected yet; the selection signal below enables it.
    accept_button->setEnabled(false);
    buttons->addWidget(cancel_button);
    buttons->addWidget(accept_button);
    column->addLayout(buttons);

    // Only a row the person selected counts: the row a list makes current when it takes the focus does not.
    connect(list, &QListWidget::itemSelectionChanged, this,
            [this] { accept_button->setEnabled(!list->selectedItems().isEmpty()); });
    // Activation, such as a double click or Enter, is a shortcut for the accept button and keeps
    // the same condition: a row that is merely current does not finish the dialog.
    connect(list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (item->isSelected()) accept();
    });
    connect(accept_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    // SIGN_OUT is 2, apart from Qt's Rejected (0) and Accepted (1), so cancelling is not taken for
    // signing out.
    connect(sign_out_button, &QPushButton::clicked, this, [this] { done(SIGN_OUT); });
    resize(460, 360);
}

std::optional<AccountSite> SiteChooser::chosen() const {
    const QList<QListWidgetItem*> selected = list->selectedItems();
    // A row stays selected after cancelling or signing out, so the result must be checked too;
    // otherwise a refused choice would still return a site.
    if (result() != QDialog::Accepted || selected.size() != 1) return std::nullopt;
    const int row = list->row(selected.front());
    if (row < 0 || row >= static_cast<int>(sites_.size())) return std::nullopt;
    return sites_[static_cast<std::size_t>(row)];
}

}  // namespace merovane
