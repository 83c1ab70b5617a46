// The child program of the Windows platform tests. The first argument names what to do; everything it reports
// goes to standard output as UTF-8, so the parent checks what really crossed the process boundary.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/interrupt.h"
#include "platform/stdio.h"
#include "platform/unicode.h"

using namespace merovane::platform;

namespace {

void put(const std::string& text, FILE* stream = stdout) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = program_arguments(argc, argv);
    if (args.size() < 2) return 64;
    const std::string& mode = args[1];
    if (mode == "args") {
        // Each argument after the mode, NUL-terminated; the raw wide command line on standard error.
        for (std::size_t i = 2; i < args.size(); ++i) {
            put(args[i]);
            std::fputc('\0', stdout);
        }
        put(utf16_to_utf8(::GetCommandLineW()), stderr);
        return 0;
    }
    if (mode == "output" && args.size() == 5) {
        // output <stdout bytes> <stderr bytes> <exit code>
        const std::string out(std::stoul(args[2]), 'o');
        const std::string err(std::stoul(args[3]), 'e');
        put(out);
        put(err, stderr);
        return std::stoi(args[4]);
    }
    if (mode == "sleep" && args.size() == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[2])));
        return 0;
    }
    if (mode == "env" && args.size() == 3) {
        auto value = get_env(args[2]);
        put(value ? "=" + *value : "unset");
        return 0;
    }
    if (mode == "console") {
        put(::GetConsoleWindow() == nullptr ? "no window" : "window");
        return 0;
    }
    if (mode == "lock" && args.size() == 3) {
        return FileLock::try_acquire(utf8_to_path(args[2])).has_value() ? 1 : 0;
    }
    if (mode == "redirect" && args.size() == 3) {
        if (!redirect_standard_streams(utf8_to_path(args[2]))) return 3;
        put("out ");
        put("err", stderr);
        return 0;
    }
    if (mode == "interrupt") {
        // Raises Ctrl+C on its own console and reports whether the handler ran on an ordinary thread.
        static HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        on_interrupt([] { ::SetEvent(done); });
        if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            put("no event " + std::to_string(::GetLastError()));
            return 0;
        }
        put(::WaitForSingleObject(done, 10000) == WAIT_OBJECT_0 ? "handled" : "not handled");
        return 0;
    }
    return 64;
}
