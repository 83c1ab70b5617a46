#include "platform/thread_name.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace merovane::platform {

void set_current_thread_name(const std::string& name) {
#if defined(_WIN32)
    std::wstring wide(name.begin(), name.end());  // thread names are ASCII
    ::SetThreadDescription(::GetCurrentThread(), wide.c_str());
#elif defined(__APPLE__)
    ::pthread_setname_np(name.c_str());
#else
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace merovane::platform
