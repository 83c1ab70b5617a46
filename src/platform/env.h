// Environment variables and the per-user folders derived from them. Reads only; creates nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace merovane::platform {

// The variable's value, or nothing when it is not set. An empty value is returned as an empty string.
std::optional<std::string> get_env(const std::string& name);

// The variable's value when it is set and not empty.
std::optional<std::string> get_env_nonempty(const std::string& name);

// The user's home folder: HOME (USERPROFILE on Windows), else the password database entry.
std::filesystem::path home_directory();

// The system's temporary folder as the standard library reports it (TMPDIR and the like).
std::filesystem::path temp_directory();

}  // namespace merovane::platform
