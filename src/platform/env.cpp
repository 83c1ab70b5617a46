/*
 * Answers questions about the process's surroundings: its environment, home and temporary folders,
 * arguments, own executable and the programs on PATH. On Windows the text comes from
 * wide-character calls and is converted to UTF-8; elsewhere the bytes pass through unchanged. The
 * home folder and PATH lookups build on the environment readers, and find_on_path tests its
 * candidates with is_executable_file. No result is cached, so a later call sees a changed
 * environment.
 */
#include "platform/env.h"

#include <cstdlib>
#include <system_error>

#include "platform/unicode.h"

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace merovane::platform {

std::optional<std::string> get_env(const std::string& name) {
#if defined(_WIN32)
    // The wide environment: getenv() would give the ANSI code page and garble a Japanese user name.
    const wchar_t* value = ::_wgetenv(utf8_to_utf16(name).c_str());
    if (value == nullptr) return std::nullopt;
    return utf16_to_utf8(value);
#else
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
}

std::optional<std::string> get_env_nonempty(const std::string& name) {
    auto value = get_env(name);
    // A variable set to nothing counts as unset here, which lets callers go on to their fallback.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::filesystem::path home_directory() {
#if defined(_WIN32)
    if (auto profile = get_env_nonempty("USERPROFILE")) return utf8_to_path(*profile);
    // An unset half contributes an empty string. The two are joined as text: "C:" and "\Users\me"
    // give "C:\Users\me".
    auto drive = get_env("HOMEDRIVE").value_or("");
    auto rest = get_env("HOMEPATH").value_or("");
    return utf8_to_path(drive + rest);
#else
    if (auto home = get_env_nonempty("HOME")) return std::filesystem::path(*home);
    // Reached when HOME is unset or empty. The entry lives in storage owned by the C library, so
    // the folder is copied into a path before returning.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return std::filesystem::path(entry->pw_dir);
    }
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "home directory");
#endif
}

std::filesystem::path temp_directory() {
    return std::filesystem::temp_directory_path();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
#if defined(_WIN32)
    // main()'s argv is in the ANSI code page; the wide command line holds what the user really typed.
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "CommandLineToArgvW");
    std::vector<std::string> arguments;
    // The array belongs to the system and must go back through LocalFree on both ways out;
    // converting or storing an argument can throw.
    try {
        for (int i = 0; i < count; ++i) arguments.push_back(utf16_to_utf8(wide[i]));
    } catch (...) {
        ::LocalFree(wide);
        throw;
    }
    ::LocalFree(wide);
    return arguments;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace merovane::platform

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace merovane::platform {

std::optional<std::filesystem::path> executable_path() {
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A full buffer means the path was cut short, so that result is dropped like a failure. On
    // success the length excludes the terminator.
    if (length == 0 || length >= buffer.size()) return std::nullopt;
    buffer.resize(length);
    return std::filesystem::path(buffer);
#elif defined(__APPLE__)
    char buffer[4096];
    uint32_t size = sizeof buffer;
    // A nonzero result means the buffer is too small. The path reported may contain links, which
    // canonical() then resolves.
    if (::_NSGetExecutablePath(buffer, &size) != 0) return std::nullopt;
    std::error_code error;
    auto resolved = std::filesystem::canonical(buffer, error);
    if (error) return std::nullopt;
    return resolved;
#else
    std::error_code error;
    auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return resolved;
#endif
}

bool is_executable_file(const std::filesystem::path& path) {
    std::error_code error;
    // With the error_code overload, a missing or unreadable path gives false instead of throwing.
    if (!std::filesystem::is_regular_file(path, error)) return false;
#if defined(_WIN32)
    return true;
#else
    // access() judges by the real user id, not the effective one.
    return ::access(path.c_str(), X_OK) == 0;
#endif
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    auto path = get_env_nonempty("PATH");
    if (!path) return std::nullopt;
#if defined(_WIN32)
    const char separator = ';';
#else
    const char separator = ':';
#endif
    // Walks PATH one field at a time; an empty field means the current folder, as in a POSIX
    // shell. For "/bin::/opt", start goes 0, 5, 6 and the folders tried are "/bin", "." and
    // "/opt". The last field has no separator after it, so end is npos and the search stops once
    // it has been tried.
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path->find(separator, start);
        std::string folder = path->substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (folder.empty()) folder = ".";
        auto candidate = utf8_to_path(folder) / utf8_to_path(name);
        if (is_executable_file(candidate)) return candidate;
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

}  // namespace merovane::platform
