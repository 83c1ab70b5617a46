// The site asked for at sign-in, what the window says about other sites' recordings on the device, and a long
// site name in the header at the window's smallest size.
#include <QHelpEvent>
#include <QListWidget>
#include <QToolTip>
#include <QtTest>

#include "desktop/site_button.h"
#include "desktop/site_chooser.h"
#include "window_fixture.h"

namespace merovane {

using testing::WindowFixture;

namespace {

const std::vector<AccountSite> TWO_SITES{{"site-a", "東京第一工場"}, {"site-b", "大阪工場"}};
constexpr const char* NOT_CHOSEN =
    "事業所が選ばれていません。画面上部の「事業所を選択」を押して選んでください。";

LoginOutcome account(std::vector<AccountSite> sites) {
    return LoginResult{"mst_token", std::move(sites), std::string("5678")};
}

SiteChooser* open_chooser(ImportWindow& w) {
    for (SiteChooser* chooser : w.findChildren<SiteChooser*>()) {
        if (chooser->isVisible()) return chooser;
    }
    return nullptr;
}

// A window whose sign-in ends now; nothing is looked for on USB, so no ADB server is ever started.
void finish_sign_in(ImportWindow& w, std::vector<AccountSite> sites) {
    w.auto_detect_e2 = false;
    w.busy = true;
    w.job_kind = "login";
    w.login_finished(account(std::move(sites)), QString());
}

// The tool tip a person hovering over the widget is shown.
QString hover_tip(QWidget* widget) {
    QHelpEvent event(QEvent::ToolTip, QPoint(4, 4), widget->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(widget, &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

}  // namespace

class SiteChoiceTest : public QObject {
    Q_OBJECT

  private slots:
    void one_site_is_taken_without_asking() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        w.show();
        finish_sign_in(w, {{"site-a", "東京第一工場"}});
        QVERIFY(!open_chooser(w));
        QVERIFY(w.profile);
        QCOMPARE(w.profile->site_id, std::string("site-a"));
        QCOMPARE(w.site_label->text(), QString("東京第一工場"));
        QCOMPARE(phase_value(w.screen_state().phase), "disconnected");
    }

    // Several sites: nothing is current until the person picks one; the list's focus alone picks nothing.
    void several_sites_are_asked_for() {
        const struct Case {
            const char* name;
            int row;  // -1: cancelled
            const char* site;
        } cases[] = {{"first", 0, "site-a"}, {"second", 1, "site-b"}, {"cancelled", -1, nullptr}};
        for (const Case& c : cases) {
            WindowFixture f;
            ImportWindow& w = *f.window;
            w.show();
            finish_sign_in(w, TWO_SITES);
            SiteChooser* chooser = open_chooser(w);
            QVERIFY2(chooser, c.name);
            QCOMPARE(chooser->windowTitle(), QString("事業所を選択"));
            QCOMPARE(chooser->windowModality(), Qt::WindowModal);
            QCOMPARE(chooser->list->count(), 2);
            QCOMPARE(chooser->list->item(1)->text(), QString("大阪工場"));
            QVERIFY(!w.profile);
            QCOMPARE(w.site_label->text(), QString("事業所を選択"));
            QCOMPARE(phase_value(w.screen_state().phase), "signed_out");
            QVERIFY(!w.connect_button->isEnabled());
            chooser->list->setFocus();
            QVERIFY2(!chooser->accept_button->isEnabled(), c.name);
            // Return on a row that only has the focus chooses nothing either.
            QTest::keyClick(chooser->list, Qt::Key_Return);
            QVERIFY(!w.profile);

            if (c.row >= 0) {
                const QRect rect = chooser->list->visualItemRect(chooser->list->item(c.row));
                QTest::mouseClick(chooser->list->viewport(), Qt::LeftButton, {}, rect.center());
                QVERIFY(chooser->accept_button->isEnabled());
                QTest::mouseClick(chooser->accept_button, Qt::LeftButton);
                QVERIFY2(w.profile, c.name);
                QCOMPARE(w.profile->site_id, std::string(c.site));
                QCOMPARE(w.sites, TWO_SITES);  // the menu still offers the other one
                QCOMPARE(phase_value(w.screen_state().phase), "disconnected");
                QVERIFY(w.connect_button->isEnabled());
            } else {
                QTest::mouseClick(chooser->cancel_button, Qt::LeftButton);
                QVERIFY(!w.profile);
                QCOMPARE(w.status_label->text(), QString(NOT_CHOSEN));
                QCOMPARE(w.site_label->text(), QString("事業所を選択"));
                QVERIFY(w.site_label->isEnabled());
                // The site button asks again, without a new sign-in.
                QTRY_VERIFY(!open_chooser(w));
                QTest::mouseClick(w.site_label, Qt::LeftButton);
                QVERIFY(!w.busy);
                chooser = open_chooser(w);
                QVERIFY(chooser);
                chooser->list->setCurrentRow(1);
                chooser->accept_button->click();
                QVERIFY(w.profile);
                QCOMPARE(w.profile->site_id, std::string("site-b"));
                QCOMPARE(w.site_label->text(), QString("大阪工場"));
            }
            QTRY_VERIFY(!open_chooser(w));
        }
    }

    // Without a site the person can still sign out, from the question, whether or not it was cancelled once.
    void signing_out_instead_of_choosing_a_site() {
        for (const bool cancelled_first : {false, true}) {
            WindowFixture f;
            ImportWindow& w = *f.window;
            w.show();
            finish_sign_in(w, TWO_SITES);
            SiteChooser* chooser = open_chooser(w);
            QVERIFY(chooser);
            if (cancelled_first) {
                QTest::mouseClick(chooser->cancel_button, Qt::LeftButton);
                QTRY_VERIFY(!open_chooser(w));
                QTest::mouseClick(w.site_label, Qt::LeftButton);
                chooser = open_chooser(w);
                QVERIFY(chooser);
            }
            QCOMPARE(chooser->sign_out_button->text(), QString("ログアウト"));
            QVERIFY(chooser->sign_out_button->isEnabled());
            QTest::mouseClick(chooser->sign_out_button, Qt::LeftButton);
            QVERIFY(!w.profile);
            QVERIFY(w.sites.empty());
            QCOMPARE(w.site_label->text(), QString("SMSでログイン"));
            QCOMPARE(w.status_label->text(),
                     QString("ログアウトしました。画面上部の「SMSでログイン」から再ログインしてください。"));
            QCOMPARE(phase_value(w.screen_state().phase), "signed_out");
            QVERIFY(w.site_label->isEnabled());
            QTRY_VERIFY(!open_chooser(w));
        }
    }

    // The device's recordings of other sites are said beside the count, and go with the device.
    void other_site_recordings_are_said_beside_the_count() {
        const struct Case {
            int rows, others;
            const char* count;
            const char* notice;  // nullptr: not shown
        } cases[] = {
            {0, 0, "撮影データ 0 件", nullptr},
            {0, 3, "撮影データ 0 件", "この端末には別の事業所の録画が 3 件あります"},
            {2, 1, "撮影データ 2 件", "この端末には別の事業所の録画が 1 件あります"},
        };
        for (const Case& c : cases) {
            WindowFixture f;
            ImportWindow& w = *f.window;
            w.show();
            f.sign_in();
            w.auto_detect_e2 = false;
            w.transport_probe = [](const DeviceTransport&) { return true; };  // no real device asked
            w.busy = true;
            w.job_kind = "import";
            for (int row = 0; row < c.rows; ++row) {
                const std::string unit = "unit_site1_20260910T18583" + std::to_string(row) + "079Z_ABCDEFGH";
                f.add_recording(unit, "2026/09/10 18:58:3" + std::to_string(row),
                                "rec-" + std::to_string(row));
            }
            w.drive_synced = true;
            auto summary = std::make_shared<SyncSummary>();
            summary->existing = c.rows;
            summary->other_site_recordings = c.others;
            summary->transport = DeviceTransport{"/usr/bin/adb", "7", "GLASSES01"};
            summary->device_root = "/sdcard/Android/data/io.merovane.darida/files/recordings";
            w.import_finished(summary, QString(), false);
            w.connection_timer->stop();
            QCOMPARE(w.count_label->text(), QString(c.count));
            QCOMPARE(w.other_site_label->isVisible(), c.notice != nullptr);
            if (c.notice) QCOMPARE(w.other_site_label->text(), QString(c.notice));

            // The device goes: what it held is no longer said.
            w.connection_checked(*w.device_transport, false);
            QVERIFY(!w.other_site_label->isVisible());
            QCOMPARE(w.other_site_recordings, 0);
        }
    }

    // A long name stays readable at the smallest window: both ends shown, the whole name on hover, and the
    // header's other controls keep their place.
    void long_site_name_is_elided_in_the_middle() {
        WindowFixture f;
        ImportWindow& w = *f.window;
        w.show();
        w.resize(w.minimumSize());
        const QString name = "株式会社メロヴェイン東日本第三物流センター北棟二階映像記録室（臨時撮影班）";
        finish_sign_in(w, {{"site-long", name.toStdString()}});
        QCOMPARE(w.site_label->text(), name);
        QCoreApplication::processEvents();
        auto* button = qobject_cast<SiteButton*>(w.site_label);
        QVERIFY(button);
        const QString shown = button->shown_text();
        QVERIFY2(shown != name && shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY2(shown.startsWith("株式会社") && shown.endsWith("撮影班）"), qPrintable(shown));
        QCOMPARE(button->tool_tip_text(), name);
        QCOMPARE(hover_tip(w.site_label), name);
        // Nothing of the header is pushed out or covered.
        const QRect site = w.site_label->geometry();
        QVERIFY(!site.intersects(w.connection_box->geometry()));
        QVERIFY(!site.intersects(w.title_label->geometry()));
        QVERIFY(w.connect_button->geometry().right() <= w.header->width());

        // A name that fits is drawn whole and needs no tool tip.
        w.resize(1180, 680);
        w.set_profile(SiteProfile{"site-a", "東京第一工場", "https://service.invalid"});
        QCoreApplication::processEvents();
        QCOMPARE(button->shown_text(), QString("東京第一工場"));
        QCOMPARE(button->tool_tip_text(), QString());

        // In the question too, a long name keeps both ends and its row tells the whole name.
        SiteChooser chooser({{"site-long", name.toStdString()}, {"site-a", "東京第一工場"}}, std::nullopt,
                            &w);
        QCOMPARE(chooser.list->textElideMode(), Qt::ElideMiddle);
        QCOMPARE(chooser.list->item(0)->toolTip(), name);
    }
};

}  // namespace merovane

QTEST_MAIN(merovane::SiteChoiceTest)
#include "site_choice_test.moc"
