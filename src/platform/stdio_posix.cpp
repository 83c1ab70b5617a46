/*
 * Swaps or fills in descriptors 1 and 2 underneath stdio, so code that writes to stdout and stderr
 * goes on using the same streams.
 */
#include "platform/stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace merovane::platform {

bool redirect_standard_streams(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // Text still buffered belongs to the old destination, so it must leave before dup2() replaces
    // the descriptors.
    std::fflush(stdout);
    std::fflush(stderr);
    // The umask can remove bits from the mode given to open(), so fchmod() sets it exactly. The
    // copies made by dup2() do not carry close-on-exec, so child processes still inherit both
    // streams.
    bool ok = ::fchmod(fd, 0600) == 0 && ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    if (!ok) return false;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    return true;
}

void ensure_standard_streams() {
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(stream, F_GETFD) != -1) continue;
        int fd = ::open("/dev/null", O_WRONLY);
        // open() takes the lowest free descriptor, so it often lands on the missing stream itself
        // and must then stay open.
        if (fd >= 0 && fd != stream) {
            ::dup2(fd, stream);
            ::close(fd);
        }
    }
}

}  // namespace merovane::platform
