// The one place where text changes encoding. Everything above platform/ holds text as UTF-8; a path becomes
// text (a process argument, a message, a stored field) only through path_to_utf8 and comes back only through
// utf8_to_path, so a Japanese user name survives on Windows, where path::string() would give the ANSI code
// page. On Windows the UTF-16 APIs are reached through utf8_to_utf16/utf16_to_utf8 and nothing else.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace merovane::platform {

// The path's name as UTF-8, whatever the system's native encoding.
std::string path_to_utf8(const std::filesystem::path& path);

// A path from UTF-8 text.
std::filesystem::path utf8_to_path(std::string_view text);

#if defined(_WIN32)
// UTF-8 to UTF-16 for the Windows wide APIs. Throws std::invalid_argument on malformed UTF-8, so a garbled
// byte never becomes a different name.
std::wstring utf8_to_utf16(std::string_view text);

// UTF-16 from the Windows wide APIs to UTF-8. A lone surrogate (possible in Windows file names) becomes
// U+FFFD rather than failing.
std::string utf16_to_utf8(std::wstring_view text);
#endif

}  // namespace merovane::platform
