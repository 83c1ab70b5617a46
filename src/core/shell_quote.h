// POSIX shell quoting of every value placed into a device command line: a value that could change what the
// command does is always single-quoted, so device file names are data, never syntax.
#pragma once

#include <string>
#include <string_view>

namespace merovane {

// A non-empty value of ASCII letters, digits and @%+=:,./-_ stays as it is; anything else is wrapped in
// single quotes with each inner quote written as '"'"'; the empty value becomes ''.
std::string shell_quote(std::string_view value);

}  // namespace merovane
