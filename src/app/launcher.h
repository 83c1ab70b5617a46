// The program's entry: settles where standard output and error go, then runs one mode chosen by the first
// remaining argument and returns its exit status.
#pragma once

#include <string>
#include <vector>

namespace merovane::app {

// `args` are the process arguments after the program name.
int launch(std::vector<std::string> args);

}  // namespace merovane::app
