#include "desktop/desktop_main.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/errors.h"
#include "desktop/branding.h"
#include "desktop/import_window.h"
#include "desktop/notice_label.h"
#include "desktop/single_window.h"
#include "platform/interrupt.h"
#include "storage/settings.h"

namespace merovane {

namespace {

inline constexpr const char* OLD_SETTINGS_MESSAGE =
    "以前のログイン設定を削除できません。保存先を確認してください。";

// Earlier versions kept the site and the session in these two files; the desktop now keeps its site choice in
// memory only. A missing file is fine.
void remove_old_settings() {
    const std::filesystem::path site = settings_path();
    for (const auto& path : {site, site.parent_path() / "session.json"}) {
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error && error != std::errc::no_such_file_or_directory) throw ImportFailure(OLD_SETTINGS_MESSAGE);
    }
}

void report_start_failure(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // Offscreen runs (tests, headless tools) have nobody to read a dialog, and a modal one would never end.
    if (QGuiApplication::platformName() != "offscreen") {
        QMessageBox::critical(nullptr, APP_NAME, QString::fromStdString(message));
    }
}

}  // namespace

int desktop_main(const std::vector<std::string>& args) {
    // QApplication keeps references to argc and argv for its whole life.
    static int argc = 0;
    static std::vector<std::string> storage;
    static std::vector<char*> argv;
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance()) {
        // Ctrl+C in the terminal closes the window the ordinary way (close handler, work area released)
        // instead of killing the process mid-write. Installed before Qt starts any thread.
        platform::on_interrupt([] {
            if (QCoreApplication* app = QCoreApplication::instance()) {
                QMetaObject::invokeMethod(
                    app,
                    [] {
                        for (QWidget* widget : QApplication::topLevelWidgets()) {
                            if (auto* window = qobject_cast<ImportWindow*>(widget))
                                window->interrupted = true;
                        }
                        QApplication::closeAllWindows();
                    },
                    Qt::QueuedConnection);
            }
        });
        storage = {"merovane-import"};
        storage.insert(storage.end(), args.begin(), args.end());
        argv.clear();
        for (auto& arg : storage) argv.push_back(arg.data());
        argv.push_back(nullptr);
        argc = static_cast<int>(storage.size());
        owned = std::make_unique<QApplication>(argc, argv.data());
    }
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName("Merovane");
    QApplication::setWindowIcon(app_icon());
    // A window already open for this user is brought to the front; starting a second one would only fail
    // on the work area the first one holds.
    if (ask_running_window_to_show()) {
        std::fprintf(stderr, "%s\n", ALREADY_OPEN_MESSAGE);
        std::fflush(stderr);
        return 0;
    }
    std::unique_ptr<ImportWindow> window;
    try {
        remove_old_settings();
        window = std::make_unique<ImportWindow>();
    } catch (const ImportFailure& failure) {
        report_start_failure(failure.message());
        return 1;
    }
    ImportWindow* shown = window.get();
    new WindowCaller(shown, [shown] { shown->status_label->setText(SHOWN_AGAIN_NOTICE); });
    window->show();
    const int status = QApplication::exec();
    window.reset();
    return status;
}

}  // namespace merovane
