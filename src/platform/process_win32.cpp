// Windows side of process.h. Output pipes are drained by one reader thread each, so a child writing much
// never blocks; the child gets no console window. Windows has no polite terminate signal for a windowless
// child, so "terminate" and "kill" are both TerminateProcess; the 2 s grace then only waits for the process
// to go.
#include "platform/process.h"
#include "platform/unicode.h"

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace merovane::platform {

namespace {

std::wstring widen(const std::string& text) {
    return utf8_to_utf16(text);
}

std::string narrow(const std::wstring& text) {
    return utf16_to_utf8(text);
}

// Quotes one argument so that the C runtime of the child splits the command line back into the same words.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) line.push_back(L' ');
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

struct Handle {
    HANDLE value = nullptr;
    ~Handle() { reset(); }
    void reset() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
        value = nullptr;
    }
};

void stop_child(HANDLE process) {
    ::TerminateProcess(process, 1);
    if (::WaitForSingleObject(process, 2000) == WAIT_TIMEOUT) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, INFINITE);
    }
}

}  // namespace

Environment current_environment() {
    Environment environment;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        std::wstring text(entry);
        auto equals = text.find(L'=', 1);  // names such as "=C:" start with '='
        if (equals == std::wstring::npos) continue;
        environment.emplace(narrow(text.substr(0, equals)), narrow(text.substr(equals + 1)));
    }
    if (block != nullptr) ::FreeEnvironmentStringsW(block);
    return environment;
}

ProcessResult run_process(const ProcessRequest& request) {
    ProcessResult result;
    if (request.arguments.empty()) return result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write, null_input;
    if (!::CreatePipe(&out_read.value, &out_write.value, &inherit, 0) ||
        !::CreatePipe(&err_read.value, &err_write.value, &inherit, 0)) {
        return result;
    }
    ::SetHandleInformation(out_read.value, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.value, HANDLE_FLAG_INHERIT, 0);
    null_input.value = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr);

    std::wstring command_line;
    std::wstring environment_block;
    try {
        for (const auto& argument : request.arguments) append_argument(command_line, widen(argument));
        if (request.environment) {
            for (const auto& [key, value] : *request.environment) {
                environment_block += widen(key + "=" + value);
                environment_block.push_back(L'\0');
            }
            environment_block.push_back(L'\0');
        }
    } catch (const std::invalid_argument&) {
        return result;  // malformed UTF-8 names no program or value: nothing is started
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input.value;
    startup.hStdOutput = out_write.value;
    startup.hStdError = err_write.value;
    PROCESS_INFORMATION info{};
    BOOL started = ::CreateProcessW(
        nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
        request.environment ? environment_block.data() : nullptr, nullptr, &startup, &info);
    out_write.reset();
    err_write.reset();
    if (!started) return result;
    Handle process{info.hProcess}, thread{info.hThread};

    // A reader stops at the end of its pipe, or when told to: a grandchild that inherited the pipe may keep
    // it open long after the child is gone. CancelIoEx works on the pipe handle from any thread, whatever
    // runtime made the reader thread (std::thread's native handle is not a HANDLE under every runtime); it is
    // repeated until the reader has left, because a cancel that comes before its read starts cancels nothing.
    std::atomic<bool> stopping{false};
    std::atomic<int> readers_left{2};
    auto reader = [&stopping, &readers_left](HANDLE pipe, std::string* sink) {
        char buffer[65536];
        DWORD got = 0;
        while (!stopping && ::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            sink->append(buffer, got);
        }
        --readers_left;
    };
    std::thread out_thread(reader, out_read.value, &result.standard_output);
    std::thread err_thread(reader, err_read.value, &result.standard_error);
    auto finish = [&] {
        stopping = true;
        while (readers_left > 0) {
            ::CancelIoEx(out_read.value, nullptr);
            ::CancelIoEx(err_read.value, nullptr);
            ::Sleep(5);
        }
        out_thread.join();
        err_thread.join();
    };

    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    try {
        for (;;) {
            if (request.should_stop && request.should_stop()) {
                stop_child(process.value);
                finish();
                result.outcome = ProcessResult::Outcome::stopped;
                return result;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                stop_child(process.value);
                finish();
                result.outcome = ProcessResult::Outcome::timed_out;
                return result;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            DWORD wait = static_cast<DWORD>(std::min(left, request.poll_interval).count());
            DWORD state = ::WaitForSingleObject(process.value, wait);
            if (state == WAIT_OBJECT_0) break;
            if (state != WAIT_TIMEOUT) {
                stop_child(process.value);
                finish();
                result.outcome = ProcessResult::Outcome::wait_failed;
                return result;
            }
        }
    } catch (...) {
        stop_child(process.value);
        finish();
        throw;
    }
    // Let the readers take what the child wrote before it ended; a grandchild that inherited the pipes must
    // not keep us waiting, so the reads are cancelled once nothing is left in either pipe.
    for (int round = 0; round < 200; ++round) {
        DWORD out_left = 0, err_left = 0;
        bool out_open = ::PeekNamedPipe(out_read.value, nullptr, 0, nullptr, &out_left, nullptr);
        bool err_open = ::PeekNamedPipe(err_read.value, nullptr, 0, nullptr, &err_left, nullptr);
        if ((!out_open || out_left == 0) && (!err_open || err_left == 0)) break;
        ::Sleep(10);
    }
    finish();
    DWORD code = 0;
    ::GetExitCodeProcess(process.value, &code);
    result.outcome = ProcessResult::Outcome::exited;
    result.exit_code = static_cast<int>(code);
    return result;
}

}  // namespace merovane::platform
