// Names the calling thread for debuggers, `top -H` and crash reports, so every worker of the program can be
// told apart ("merovane-{job}"). Best effort: a name the system cannot take is shortened or ignored, never an
// error.
#pragma once

#include <string>

namespace merovane::platform {

// Linux keeps 15 bytes of a thread's name; longer names are cut to that.
void set_current_thread_name(const std::string& name);

}  // namespace merovane::platform
