#include "platform/thread_name.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace merovane::platform {

void set_current_thread_name(const std::string& name) {
#if defined(_WIN32)
    // SetThreadDescription exists from Windows 10 1607 on; looked up at run time so older systems still
    // start.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    std::wstring wide(name.begin(), name.end());  // thread names are ASCII
    set_description(::GetCurrentThread(), wide.c_str());
#elif defined(__APPLE__)
    ::pthread_setname_np(name.c_str());
#else
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace merovane::platform
