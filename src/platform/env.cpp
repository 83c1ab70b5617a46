#include "platform/env.h"

#include <cstdlib>
#include <system_error>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace merovane::platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> get_env_nonempty(const std::string& name) {
    auto value = get_env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::filesystem::path home_directory() {
#if defined(_WIN32)
    if (auto profile = get_env_nonempty("USERPROFILE")) return std::filesystem::u8path(*profile);
    auto drive = get_env("HOMEDRIVE").value_or("");
    auto rest = get_env("HOMEPATH").value_or("");
    return std::filesystem::u8path(drive + rest);
#else
    if (auto home = get_env_nonempty("HOME")) return std::filesystem::path(*home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return std::filesystem::path(entry->pw_dir);
    }
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "home directory");
#endif
}

std::filesystem::path temp_directory() { return std::filesystem::temp_directory_path(); }

}  // namespace merovane::platform
