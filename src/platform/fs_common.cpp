// The parts of fs.h that are the same on every system, built on its per-system primitives.
#include "platform/fs.h"

namespace merovane::platform {

bool has_link_in_path(const fs::path& path, bool (*allowed)(const fs::path&)) {
    // The path is walked as given: normalising "link/../x" to "x" first would never look at "link", although
    // the system resolves it on the way.
    fs::path current = fs::absolute(path);
    for (;;) {
        if (is_link(current) && (allowed == nullptr || !allowed(current))) return true;
        fs::path parent = current.parent_path();
        if (parent == current || parent.empty()) return false;
        current = parent;
    }
}

bool exists_or_link(const fs::path& path) {
    std::error_code error;
    return is_link(path) || fs::exists(fs::symlink_status(path, error));
}

}  // namespace merovane::platform
