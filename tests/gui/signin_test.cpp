// Sign-in, session restore, the site menu and sign-out of the real window against the local service over
// HTTPS, with the browser stand-in started by the desktop's own URL opener.
#include <QListWidget>
#include <QMenu>
#include <QtTest>

#include "desktop/site_chooser.h"
#include "gui_support.h"
#include "service/account.h"

namespace merovane {

using namespace testing;

namespace {

// The order of the sites is the order of the rows: 0 is site-a, 1 is site-b. The four digits
// return in the site menu as "末尾5678", so changing them here breaks that comparison.
const nlohmann::json ACCOUNT = {
    {"sites", {{{"id", "site-a"}, {"name", "東京第一工場"}}, {{"id", "site-b"}, {"name", "大阪工場"}}}},
    {"phoneLast4", "5678"}};

// An upper limit only: the waits that use it end as soon as their condition holds.
constexpr int SIGN_IN_WAIT_MS = 30000;

// isHidden() looks at the label's own flag, so the text can be read even while the window around
// it isn't shown. An empty string stands for no notice.
QString notice(const ImportWindow& w) {
    return w.status_label->isHidden() ? QString() : w.status_label->text();
}

// Hidden choosers are passed over, because a closed dialog remains a child of the window until it
// is deleted.
SiteChooser* open_chooser(ImportWindow& w) {
    for (SiteChooser* chooser : w.findChildren<SiteChooser*>()) {
        if (chooser->isVisible()) return chooser;
    }
    return nullptr;
}

// The account has two sites: the window asks which one, and the person picks the row `row`.
void pick_site(ImportWindow& w, int row) {
    SiteChooser* chooser = nullptr;
    // The assignment sits inside the condition, so each try looks again and the last one leaves
    // the pointer set. A failed check returns only from this helper, not from the test that called
    // it.
    QTRY_VERIFY_WITH_TIMEOUT((chooser = open_chooser(w)) != nullptr, SIGN_IN_WAIT_MS);
    QVERIFY(!w.profile);
    QStringList rows;
    for (int i = 0; i < chooser->list->count(); ++i) rows << chooser->list->item(i)->text();
    QCOMPARE(rows, QStringList({"東京第一工場", "大阪工場"}));
    // The click goes to the viewport, since that is the widget receiving the mouse in an item view
    // and visualItemRect() is given in its coordinates.
    QTest::mouseClick(chooser->list->viewport(), Qt::LeftButton, {},
                      chooser->list->visualItemRect(chooser->list->item(row)).center());
    QTest::mouseClick(chooser->accept_button, Qt::LeftButton);
    // Checked without waiting: the profile has to be set by the time the click on the accept
    // button returns.
    QVERIFY(w.profile.has_value());
}

}  // namespace

// QtTest runs init() before and cleanup() after each test slot, so every test starts with a new
// service, an empty home folder and no stored session.
class SigninTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service;
    // Holds the settings, the data and the browser's log. A second window made on the same path
    // within a test therefore finds the token left by the first.
    std::unique_ptr<TempDir> home;
    std::unique_ptr<ServiceEnvironment> env;

    void sign_in(ImportWindow& w) {
        QTest::mouseClick(w.site_label, Qt::LeftButton);
        // With two sites no profile appears until one is picked, so normally the wait ends when
        // busy clears. pick_site() then does its own waiting for the chooser.
        QTRY_VERIFY_WITH_TIMEOUT(w.profile.has_value() || !w.busy, SIGN_IN_WAIT_MS);
        pick_site(w, 0);
        QVERIFY2(w.profile.has_value(), qPrintable(notice(w)));
    }

  private slots:
    // The environment is built last because it takes both the service and a path in the home
    // folder. The account must be set before a window signs in, as its sites come from there.
    void init() {
        service = std::make_unique<LocalService>();
        service->control("account", ACCOUNT);
        home = std::make_unique<TempDir>();
        env = std::make_unique<ServiceEnvironment>(*service, home->path() / "browser.log");
    }
    void cleanup() {
        // Released before the service and the folder it was built from.
        env.reset();
        service.reset();
        home.reset();
    }

    void signs_in_through_the_browser_and_restores_the_session() {
        auto w = make_window(home->path());
        QCOMPARE(phase_value(w->screen_state().phase), "signed_out");
        QTest::mouseClick(w->site_label, Qt::LeftButton);
        // Read straight after the click, before events are processed again, so it pins down the
        // state the person sees at once.
        QCOMPARE(phase_value(w->screen_state().phase), "authenticating");
        QCOMPARE(notice(*w), QString("Merovaneへのログイン画面を開いています…"));
        QVERIFY(!w->progress->isHidden());
        pick_site(*w, 0);

        QCOMPARE(w->site_label->text(), QString("東京第一工場"));
        QCOMPARE(w->profile->site_id, std::string("site-a"));
        QCOMPARE(w->profile->api_base_url, service->https_origin());
        QCOMPARE(phase_value(w->screen_state().phase), "disconnected");
        // The next step shows at once, naming the button as it reads.
        QCOMPARE(notice(*w), QString("端末をUSB-Cでつなぎ、「端末を再確認」を押してください。"));
        QVERIFY(w->progress->isHidden());
        QVERIFY(w->connect_button->isEnabled());
        QVERIFY(std::filesystem::is_directory(home->path() / "data" / "site-a" / "recordings"));
        const auto opened = lines_of(home->path() / "browser.log");
        QCOMPARE(opened.size(), std::size_t(1));
        // rfind with position 0 is a test for a prefix; the query behind the question mark is left
        // open.
        QVERIFY(opened[0].rfind(service->https_origin() + "/desktop-auth/authorize?", 0) == 0);
        QVERIFY(std::filesystem::exists(home->path() / "settings" / "session.token"));

        // The next start restores the session silently and asks for the site again: the choice is not kept.
        w.reset();
        w = make_window(home->path());
        w->restore_session();
        QCOMPARE(notice(*w), QString("前回のログインを確認しています…"));
        QCOMPARE(phase_value(w->screen_state().phase), "authenticating");
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, SIGN_IN_WAIT_MS);
        // Takes the other row this time: had the earlier choice been kept, site-a would still be
        // current.
        pick_site(*w, 1);
        QCOMPARE(w->site_label->text(), QString("大阪工場"));
        QCOMPARE(w->profile->site_id, std::string("site-b"));

        // A session the service no longer knows signs out quietly and deletes the token.
        service->control("expire-tokens");
        // The token file is still on disk at this point, so the restore does ask the service and
        // learns there that the session is gone.
        w.reset();
        w = make_window(home->path());
        w->restore_session();
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, SIGN_IN_WAIT_MS);
        QVERIFY(!w->profile);
        QCOMPARE(notice(*w), QString(SIGNED_OUT_NOTICE));
        QVERIFY(!std::filesystem::exists(home->path() / "settings" / "session.token"));

        // No token at all: nothing happens, nothing is asked of the service.
        const auto before = service->requests().size();
        // Both checks follow at once, so this covers a request made during the call or work that
        // has marked the window busy.
        w->restore_session();
        QVERIFY(!w->busy);
        QCOMPARE(service->requests().size(), before);
    }

    void site_menu_switches_sites_and_signs_out() {
        auto w = make_window(home->path());
        sign_in(*w);
        w->show_site_menu();
        QMenu* menu = w->findChild<QMenu*>();
        QVERIFY(menu);
        QStringList texts;
        // Separators are kept as "-", so positions in this list equal those in actions(): 0 is the
        // account line, 2 and 3 are the sites.
        for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QString("-") : a->text());
        QCOMPARE(texts, QStringList({"SMSアカウント · 末尾5678", "-", "東京第一工場", "大阪工場", "-",
                                     "ログアウト", "-", "録画フォルダを表示", "Driveを開く"}));
        const auto actions = menu->actions();
        QVERIFY(!actions[0]->isEnabled());
        // The current site is ticked and can't be chosen again.
        QVERIFY(actions[2]->isChecked() && !actions[2]->isEnabled());
        QVERIFY(actions[3]->isEnabled() && !actions[3]->isChecked());

        // Triggers the action without a click in the menu, so the menu doesn't close by itself and
        // is closed below.
        actions[3]->trigger();
        QCOMPARE(w->site_label->text(), QString("大阪工場"));
        QCOMPARE(w->profile->site_id, std::string("site-b"));
        menu->close();

        // The Drive page of the current site goes to the browser.
        w->drive_button->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(lines_of(home->path() / "browser.log").size() == 2, 10000);
        QCOMPARE(lines_of(home->path() / "browser.log")[1],
                 service->https_origin() + "/evidence/sites/site-b/approved-data");

        w->logout();
        QVERIFY(!w->profile);
        QCOMPARE(w->site_label->text(), QString("SMSでログイン"));
        QCOMPARE(notice(*w),
                 QString("ログアウトしました。画面上部の「SMSでログイン」から再ログインしてください。"));
        QCOMPARE(phase_value(w->screen_state().phase), "signed_out");
        QVERIFY(!std::filesystem::exists(home->path() / "settings" / "session.token"));
        // Deleting the local token isn't enough: the service must have been told exactly once, and
        // by the time logout() returns.
        QCOMPARE(service->requests({{"method", "DELETE"}, {"path", "/api/v1/desktop-auth/session"}}).size(),
                 std::size_t(1));
    }

    void service_down_during_sign_in_shows_the_account_message() {
        auto w = make_window(home->path());
        // Stopped only after the window exists, so the failure falls in the sign-in itself.
        service->stop();
        QTest::mouseClick(w->site_label, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy, SIGN_IN_WAIT_MS);
        QVERIFY(!w->profile);
        QCOMPARE(notice(*w), QString(CONNECTION_MESSAGE));
        QCOMPARE(phase_value(w->screen_state().phase), "signed_out");
        QVERIFY(!std::filesystem::exists(home->path() / "settings" / "session.token"));
    }

    void closing_during_sign_in_releases_the_waiting_worker() {
        // The browser never comes back (its page only shows a link to click): closing ends the sign-in.
        service->control("signin", {{"mode", "click"}});
        auto w = make_window(home->path());
        QTest::mouseClick(w->site_label, Qt::LeftButton);
        // The logged line shows that the browser has been opened, so the close below meets a
        // sign-in that is already waiting for its return rather than one still starting.
        QTRY_VERIFY_WITH_TIMEOUT(lines_of(home->path() / "browser.log").size() == 1, SIGN_IN_WAIT_MS);
        // close() returns false because the window refuses the first request while the worker is
        // still running. It goes away on its own afterwards, which the wait for isVisible() below
        // checks.
        QVERIFY(!w->close());
        QCOMPARE(notice(*w), QString("現在の作業を中止して閉じています…"));
        QCOMPARE(phase_value(w->screen_state().phase), "closing");
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 5000);
        QVERIFY(!w->busy);
        QVERIFY(!std::filesystem::exists(home->path() / "settings" / "session.token"));
    }
};

}  // namespace merovane

// Supplies main() with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(merovane::SigninTest)
#include "signin_test.moc"
