# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread and std::mutex work).
# Programs are linked statically, so they run on a bare Windows or under Wine without the MinGW runtime DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MEROVANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MEROVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MEROVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MEROVANE_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MEROVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
