// Which desktop system this build runs on. Layers above platform/ branch on these constants instead of on
// preprocessor symbols, so every branch compiles on every system and can be tested with an explicit Os value.
#pragma once

namespace merovane::platform {

enum class Os { mac, windows, other };

#if defined(__APPLE__)
inline constexpr Os CURRENT_OS = Os::mac;
#elif defined(_WIN32)
inline constexpr Os CURRENT_OS = Os::windows;
#else
inline constexpr Os CURRENT_OS = Os::other;
#endif

}  // namespace merovane::platform
