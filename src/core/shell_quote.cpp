/*
 * Turns one value into a single POSIX shell word, copying it unchanged when no character needs
 * quoting.
 */
#include "core/shell_quote.h"

#include <algorithm>

namespace merovane {

std::string shell_quote(std::string_view value) {
    if (value.empty()) return "''";
    auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
    };
    if (std::all_of(value.begin(), value.end(), safe)) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            // Closes the quoted run, adds the quote inside double quotes and reopens: a'b becomes
            // 'a'"'"'b'.
            quoted += "'\"'\"'";
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('\'');
    return quoted;
}

}  // namespace merovane
