/*
 * Passes Ctrl+C and Ctrl+Break to one process-wide handler, which Windows calls on a thread it
 * creates for the event.
 */
#include "platform/interrupt.h"

#include <windows.h>

namespace merovane::platform {

namespace {
std::function<void()>* installed = nullptr;

BOOL WINAPI console_handler(DWORD type) {
    // FALSE leaves other events, such as closing the console, to the next handler.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    if (installed != nullptr) (*installed)();
    return TRUE;
}
}  // namespace

void on_interrupt(std::function<void()> handler) {
    installed = new std::function<void()>(std::move(handler));
    ::SetConsoleCtrlHandler(console_handler, TRUE);
}

}  // namespace merovane::platform
