// One window per user: a second start of the program asks the running one to come to the front instead of
// failing on the work area the first one holds. The request travels over a local socket that only this user
// can open, and all it can ask for is to show the window.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QWidget>

#include <chrono>
#include <functional>

namespace merovane {

inline constexpr const char* ALREADY_OPEN_MESSAGE =
    "Merovane Importer はすでに開いています。開いている画面を前面に表示しました。";
inline constexpr const char* SHOWN_AGAIN_NOTICE = "Merovane Importer はこの画面で開いています。";

// True when a running window of this user answered within `wait` and came to the front.
bool ask_running_window_to_show(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// Serves those requests while it lives: each brings `window` to the front and then calls `shown`. Start it
// only while holding the work area, so a socket left by a crashed run can be replaced safely.
class WindowCaller : public QObject {
    Q_OBJECT
  public:
    WindowCaller(QWidget* window, std::function<void()> shown);
    bool listening() const { return server_.isListening(); }

  private:
    void answer();
    QLocalServer server_;
    QWidget* window_;
    std::function<void()> shown_;
};

}  // namespace merovane
