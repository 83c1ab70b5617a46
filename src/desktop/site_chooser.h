// The question asked at sign-in when the account has more than one site: which site to use. Nothing is
// chosen until the person picks a row; the answer is read once the dialog has finished. The person may also
// sign out from here, the way out for an account that should not be used on this PC.
#pragma once

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

#include "service/account.h"

class QListWidget;
class QPushButton;

namespace merovane {

inline constexpr const char* SITE_CHOOSER_TITLE = "事業所を選択";
inline constexpr const char* SITE_CHOOSER_PROMPT =
    "このアカウントでは複数の事業所を利用できます。録画を取り込む事業所を選んでください。";
inline constexpr const char* SITE_CHOOSER_ACCEPT = "この事業所を使う";
inline constexpr const char* SITE_CHOOSER_CANCEL = "キャンセル";
inline constexpr const char* SITE_CHOOSER_SIGN_OUT = "ログアウト";

class SiteChooser : public QDialog {
    Q_OBJECT
  public:
    // One row per site, in the account's order; `last4` names the signed-in account when known.
    SiteChooser(std::vector<AccountSite> sites, const std::optional<std::string>& last4, QWidget* parent);

    // The site of the selected row, when the dialog was accepted.
    std::optional<AccountSite> chosen() const;
    // The person chose to sign out instead of picking a site (the dialog ended with SIGN_OUT).
    bool signing_out() const { return result() == SIGN_OUT; }

    static constexpr int SIGN_OUT = 2;

    QListWidget* list = nullptr;
    QPushButton* accept_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* sign_out_button = nullptr;

  private:
    std::vector<AccountSite> sites_;
};

}  // namespace merovane
