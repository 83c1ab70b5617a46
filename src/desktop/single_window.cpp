/*
 * Exchanges one fixed line each way over a named local socket. The asking side blocks step by step
 * and reports any failure as false, while the running window works from Qt signals and answers
 * only after raising itself. Both sides wait for a whole line and limit what they accept before
 * it.
 */
#include "desktop/single_window.h"

#include <QLocalSocket>

namespace merovane {

namespace {

constexpr const char* SERVER_NAME = "merovane-import-window";
constexpr const char* REQUEST = "show\n";
constexpr const char* ANSWER = "shown\n";
constexpr qint64 MAX_LINE = 16;

}  // namespace

bool ask_running_window_to_show(std::chrono::milliseconds wait) {
    QLocalSocket socket;
    socket.connectToServer(SERVER_NAME);
    const int ms = static_cast<int>(wait.count());
    // Each blocking step gets the full wait again, so the call as a whole can last longer than one
    // wait.
    if (!socket.waitForConnected(ms)) return false;
    socket.write(REQUEST);
    if (!socket.waitForBytesWritten(ms)) return false;
    // The answer may arrive in pieces, so reading waits for the newline.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(ms)) return false;
        if (socket.bytesAvailable() > MAX_LINE) return false;
    }
    return socket.readLine(MAX_LINE + 1) == ANSWER;
}

// The window becomes the QObject parent and deletes this object with itself, so the caller must be
// created on the heap.
WindowCaller::WindowCaller(QWidget* window, std::function<void()> shown)
    : QObject(window), window_(window), shown_(std::move(shown)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(SERVER_NAME)) {
        // A socket left behind by a run that ended abruptly: this process holds the work area, so no other
        // window is behind it.
        QLocalServer::removeServer(SERVER_NAME);
        server_.listen(SERVER_NAME);
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] { answer(); });
}

void WindowCaller::answer() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // Both endings below, abort and disconnectFromServer, lead to this signal, which frees the
        // socket.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A partial line stays buffered until the next readyRead, unless it has already
            // outgrown the limit.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > MAX_LINE) socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(MAX_LINE + 1);
            if (line != REQUEST) {
                socket->abort();
                return;
            }
            // show() alone would leave a minimised window minimised.
            if (window_->isMinimized()) window_->showNormal();
            window_->show();
            window_->raise();
            window_->activateWindow();
            if (shown_) shown_();
            socket->write(ANSWER);
            // Unlike abort, this lets the pending answer go out before the socket closes.
            socket->disconnectFromServer();
        });
    }
}

}  // namespace merovane
