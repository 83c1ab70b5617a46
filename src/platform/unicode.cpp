/*
 * Moves text between std::string and the forms that paths and the Windows wide APIs need, with no
 * state shared between the calls. Both UTF-16 functions ask the system for the length first, then
 * fill a string of exactly that size.
 */
#include "platform/unicode.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace merovane::platform {

std::string path_to_utf8(const std::filesystem::path& path) {
    // u8string() returns char8_t text, a type of its own in C++20, so the bytes are copied over
    // unchanged.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_to_path(std::string_view text) {
    // The char8_t type tells the path constructor that the bytes are UTF-8; plain chars would be
    // read in the native encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

#if defined(_WIN32)
std::wstring utf8_to_utf16(std::string_view text) {
    // The system call fails on a zero length, which would be reported below as malformed text.
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0) throw std::invalid_argument("text is not valid UTF-8");
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
    return wide;
}

std::string utf16_to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) throw std::invalid_argument("text is not valid UTF-16");
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
    return out;
}
#endif

}  // namespace merovane::platform
