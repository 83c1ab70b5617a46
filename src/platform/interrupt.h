// Turns the user's interrupt (Ctrl+C) into a call on an ordinary thread, so the handler may take locks and
// set cancel events (a signal handler could not). Call before any other thread is started.
#pragma once

#include <functional>

namespace merovane::platform {

void on_interrupt(std::function<void()> handler);

}  // namespace merovane::platform
