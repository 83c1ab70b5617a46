#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace merovane::platform {

void on_interrupt(std::function<void()> handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // Blocked here, the signal is inherited as blocked by every thread started later and is taken only by
    // sigwait below. Child processes get an empty mask from the process runner.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
        for (;;) {
            int received = 0;
            if (sigwait(&set, &received) == 0 && received == SIGINT) handler();
        }
    }).detach();
}

}  // namespace merovane::platform
