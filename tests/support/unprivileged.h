// Runs a piece of a test where permission bits are enforced. Tests here usually run as root, for whom a file
// of mode 0000 is still readable; the body then runs in a forked child that has dropped to the user "nobody",
// so an unreadable file or an undeletable folder really fails as it would for a user. Without root the body
// runs in a forked child as it is. The body returns 0 for success; any other value or a crash fails the
// caller's EXPECT on the result.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace merovane::testing {

inline constexpr uid_t NOBODY = 65534;

// Makes `path` and every folder above it up to `top` traversable by everybody, so the unprivileged child can
// reach a test's files inside a private temporary folder.
inline void open_path_to_everyone(const std::filesystem::path& top, const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    for (fs::path p = path;; p = p.parent_path()) {
        fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec | fs::perms::owner_all,
                        fs::perm_options::add);
        if (p == top || p == p.parent_path()) break;
    }
}

// Forks; in the child drops to "nobody" when running as root, runs `body` and exits with its result.
// Returns the child's exit status, or -1 when it did not exit normally.
inline int run_unprivileged(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                ::setresuid(NOBODY, NOBODY, NOBODY) != 0) {
                ::_exit(120);
            }
        }
        int result = 121;
        try {
            result = body();
        } catch (...) {
            result = 122;
        }
        ::_exit(result);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace merovane::testing
