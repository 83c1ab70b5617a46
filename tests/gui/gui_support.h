// Shared pieces of the desktop tests that run the real window against the local service: the environment the
// program reads (service origin, CA bundle, Drive upload host, the browser stand-in), a window with its own
// settings and data folders, and a helper that answers the next modal dialog the way a person would.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/import_window.h"
#include "desktop/notice_label.h"
#include "support/local_service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "window_fixture.h"

namespace merovane::testing {

// The environment of a program pointed at the local service; the browser is the stand-in, reached through
// BROWSER as the desktop's URL opener honours it, and it logs every address it is given.
struct ServiceEnvironment {
    ServiceEnvironment(const LocalService& service, const std::filesystem::path& browser_log)
        : origin("MEROVANE_API_ORIGIN", service.https_origin().c_str()),
          ca("MEROVANE_TEST_CA_BUNDLE", service.ca_cert().c_str()),
          upload_host("MEROVANE_TEST_DRIVE_UPLOAD_HOST",
                      service.ready().at("upload_host").get<std::string>().c_str()),
          browser("BROWSER", MEROVANE_BROWSER_STANDIN),
          default_browser("DEFAULT_BROWSER", nullptr),
          log("BROWSER_STANDIN_LOG", browser_log.string().c_str()) {}
    ScopedEnv origin, ca, upload_host, browser, default_browser, log;
};

// A window as the program builds it, but with its own settings and data folders (no work area).
inline std::unique_ptr<ImportWindow> make_window(const std::filesystem::path& home,
                                                 WindowOptions options = {}) {
    use_test_assets();
    options.profile_path = home / "settings" / "site.json";
    options.data_root = home / "data";
    std::filesystem::create_directories(home / "settings");
    auto window = std::make_unique<ImportWindow>(std::move(options));
    window->show();
    return window;
}

inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Clicks the button labelled `button` of the next modal dialog, and records the dialog's texts.
struct DialogAnswer {
    QString title, text, informative;
    QStringList buttons;  // as the person reads them, in the dialog's order
    bool answered = false;
};

// The answerers still waiting for their dialog: one whose dialog never came (an approval the service already
// had, say) must not answer a later test's dialog.
inline std::vector<QPointer<QTimer>>& waiting_answerers() {
    static std::vector<QPointer<QTimer>> timers;
    return timers;
}

// Stops every answerer still waiting; call at the end of each test.
inline void forget_unanswered_dialogs() {
    for (QPointer<QTimer>& timer : waiting_answerers()) delete timer.data();
    waiting_answerers().clear();
}

inline std::shared_ptr<DialogAnswer> answer_next_dialog(const QString& button) {
    auto answer = std::make_shared<DialogAnswer>();
    auto* timer = new QTimer;
    waiting_answerers().emplace_back(timer);
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer, answer, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        answer->title = box->windowTitle();
        answer->text = box->text();
        answer->informative = box->informativeText();
        answer->buttons.clear();
        for (QAbstractButton* b : box->buttons()) answer->buttons << b->text();
        for (QAbstractButton* b : box->buttons()) {
            const auto standard = box->standardButton(b);
            if (b->text() == button || (standard == QMessageBox::Yes && button == "Yes") ||
                (standard == QMessageBox::Cancel && button == "Cancel")) {
                answer->answered = true;
                timer->stop();
                timer->deleteLater();
                b->click();
                return;
            }
        }
    });
    timer->start();
    return answer;
}

}  // namespace merovane::testing
