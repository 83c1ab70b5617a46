/*
 * Replaces or fills in CRT descriptors 1 and 2 underneath stdio, so existing users of stdout and
 * stderr need no change.
 */
#include "platform/stdio.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>

namespace merovane::platform {

bool redirect_standard_streams(const std::filesystem::path& path) {
    int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    // Buffered text must go to the old destination before the descriptors are replaced.
    std::fflush(stdout);
    std::fflush(stderr);
    // The CRT's _dup2() returns 0 on success, not the new descriptor as POSIX dup2() does.
    bool ok = ::_dup2(fd, 1) == 0 && ::_dup2(fd, 2) == 0;
    ::_close(fd);
    if (!ok) return false;
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    std::setvbuf(stderr, nullptr, _IOLBF, 4096);
    return true;
}

void ensure_standard_streams() {
    for (int stream : {1, 2}) {
        // -1 means an invalid descriptor; -2 is the CRT's value for a standard stream with no
        // handle behind it.
        if (::_get_osfhandle(stream) != -1 && ::_get_osfhandle(stream) != -2) continue;
        int fd = ::_open("NUL", _O_WRONLY);
        // If the new descriptor is already the missing one, closing it would undo the repair.
        if (fd >= 0 && fd != stream) {
            ::_dup2(fd, stream);
            ::_close(fd);
        }
    }
}

}  // namespace merovane::platform
