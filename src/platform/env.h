// Environment variables and the per-user folders derived from them. Reads only; creates nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace merovane::platform {

// The variable's value, or nothing when it is not set. An empty value is returned as an empty string.
std::optional<std::string> get_env(const std::string& name);

// The variable's value when it is set and not empty.
std::optional<std::string> get_env_nonempty(const std::string& name);

// The user's home folder: HOME (USERPROFILE on Windows), else the password database entry.
std::filesystem::path home_directory();

// The system's temporary folder as the standard library reports it (TMPDIR and the like).
std::filesystem::path temp_directory();

// The program's arguments as UTF-8, argv[0] included. On Windows they are read from the wide command line
// (main's argv is in the ANSI code page there); elsewhere they are argv unchanged.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace merovane::platform

namespace merovane::platform {

// Absolute path of this program's own executable, when the system tells it.
std::optional<std::filesystem::path> executable_path();

// True when the path, after following links, is an existing regular file the user may execute.
bool is_executable_file(const std::filesystem::path& path);

// The first executable file of that name in the folders of PATH, as in a shell's command search.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

}  // namespace merovane::platform
