/*
 * Gives tests a private folder that lasts as long as its object, and helpers that write and read
 * whole files as raw bytes.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/random.h"

namespace merovane::testing {

TempDir::TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("merovane-test-" + platform::random_uuid4_hex());
    std::filesystem::create_directories(path_);
    // Resolves symbolic links, which needs the folder to exist already.
    path_ = std::filesystem::canonical(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Restores owner rights a test may have removed, which would block the deletion.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as empty.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace merovane::testing
