// The desktop program's entry, callable from the launcher without Qt in its headers.
#pragma once

#include <string>
#include <vector>

namespace merovane {

// Creates (or reuses) the Qt application, names it, sets the window icon, removes the settings files of
// earlier versions, opens the one window and runs the event loop; returns its exit code. When start-up fails
// (a second instance holds the work area, an unsafe cache folder, settings files that cannot be removed) the
// message goes to standard error and, on a visible display, into a message box; the result is then 1 and no
// work area was touched. A start while this user's window is already open brings that window to the front,
// says so on standard error and returns 0. Ctrl+C closes the window as the user would.
int desktop_main(const std::vector<std::string>& args);

}  // namespace merovane
