// The site asked for at sign-in when the account has more than one (one site is taken without asking), and
// what the window says about recordings of other sites on the connected device: they stay untouched on it,
// but the person learns they are there rather than seeing an empty device.
#include <QLabel>

#include "desktop/import_window.h"
#include "desktop/notice_label.h"
#include "desktop/site_chooser.h"

namespace merovane {

namespace {

constexpr const char* CHOOSE_SITE_LABEL = "事業所を選択";
constexpr const char* SITE_NOT_CHOSEN_NOTICE =
    "事業所が選ばれていません。画面上部の「事業所を選択」を押して選んでください。";
constexpr const char* OTHER_SITE_NOTICE = "この端末には別の事業所の録画が %1 件あります";

}  // namespace

void ImportWindow::use_site(const AccountSite& site) {
    try {
        set_profile(site_profile(site));
    } catch (const ImportFailure& failure) {
        // The account's site can't be used on this PC: stay without a site and say why.
        status_label->setText(QString::fromStdString(failure.message()));
        update_controls();
    }
}

void ImportWindow::ask_for_site() {
    if (site_chooser) {
        site_chooser->raise();
        site_chooser->activateWindow();
        return;
    }
    auto* chooser = new SiteChooser(sites, account_last4, this);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setWindowModality(Qt::WindowModal);
    site_chooser = chooser;
    site_label->setText(CHOOSE_SITE_LABEL);
    site_label->setIcon(QIcon());
    connect(chooser, &QDialog::finished, this, [this, chooser] {
        site_chooser.clear();  // the dialog goes later; a new question must not find it
        const std::optional<AccountSite> site = chooser->chosen();
        // Nothing can sign in or out while the question is open, but a close request may have come.
        if (closing || profile || busy) return;
        if (chooser->signing_out()) {
            logout();
        } else if (site) {
            use_site(*site);
        } else {
            status_label->setText(SITE_NOT_CHOSEN_NOTICE);
            update_controls();
        }
    });
    chooser->open();
    update_controls();
}

void ImportWindow::show_other_site_recordings(int count) {
    other_site_recordings = count;
    if (!other_site_label) return;
    other_site_label->setText(QString(OTHER_SITE_NOTICE).arg(count));
    other_site_label->setVisible(count > 0);
}

}  // namespace merovane
