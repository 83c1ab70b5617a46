// Receiving one file into the Wi-Fi staging folder. The staging folder is held open from the store's
// construction on, and the recording's folders are opened below it one component at a time without following
// links, so a folder swapped for a link while a slow body arrives cannot lead the file anywhere else. After
// the final rename the chain is checked again: if a folder was moved away meanwhile, the file is removed from
// where it landed and the transfer fails instead of reporting a file that staging does not hold.
#include <algorithm>
#include <vector>

#include "core/checksum.h"
#include "core/recording.h"
#include "e2/wifi_store.h"
#include "e2/wifi_store_detail.h"

namespace merovane::e2::wifi {

namespace fs = std::filesystem;
using platform::Directory;

// Marks one staging file as being received for the guard's lifetime; a second transfer of the same file, or a
// transfer into a recording being finished, is refused at once rather than queued behind a possibly stalled
// peer.
class RecordingStore::TransferGuard {
  public:
    TransferGuard(RecordingStore& store, std::string name, std::string key)
        : store_(store), name_(std::move(name)), key_(std::move(key)) {
        std::lock_guard<std::mutex> guard(store_.transfers_mutex_);
        if (store_.finishing_.contains(name_) || store_.receiving_.contains(key_))
            throw ImportFailure(BUSY_MESSAGE);
        store_.receiving_.insert(key_);
        ++store_.receiving_per_recording_[name_];
    }
    ~TransferGuard() {
        std::lock_guard<std::mutex> guard(store_.transfers_mutex_);
        store_.receiving_.erase(key_);
        if (--store_.receiving_per_recording_[name_] == 0) store_.receiving_per_recording_.erase(name_);
    }
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;

  private:
    RecordingStore& store_;
    std::string name_;
    std::string key_;
};

namespace {

// The folders from the staging folder down to the one that receives the file, each held open, and the file's
// own name. Native paths have at most one folder level ("Camera0/video.mp4").
struct HeldFolders {
    std::vector<std::string> names;  // recording name, then the subfolder, if any
    std::vector<Directory> folders;  // the same folders, held
    std::string leaf;

    const Directory& target() const { return folders.back(); }
};

HeldFolders open_folders(const Directory& staging, std::string_view name, std::string_view relative_path) {
    HeldFolders held;
    held.names.emplace_back(name);
    const std::string path(relative_path);
    const auto slash = path.find('/');
    if (slash != std::string::npos) held.names.push_back(path.substr(0, slash));
    held.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    try {
        const Directory* parent = &staging;
        for (const auto& folder : held.names) {
            held.folders.push_back(parent->open_child(folder, 0700));
            parent = &held.folders.back();
        }
    } catch (const fs::filesystem_error&) {
        throw ImportFailure(PATH_MESSAGE);  // a link or a file where a folder belongs
    }
    return held;
}

// True when every held folder is still reached from the staging folder by its name.
bool still_in_place(const Directory& staging, const HeldFolders& held) {
    const Directory* parent = &staging;
    for (std::size_t i = 0; i < held.folders.size(); ++i) {
        if (!parent->holds(held.names[i], held.folders[i])) return false;
        parent = &held.folders[i];
    }
    return true;
}

}  // namespace

void RecordingStore::store_file(ByteSource& input, std::string_view name, std::string_view relative_path,
                                std::uint64_t size, std::string_view sha256) {
    if (size < 1 || size > MAX_FILE_SIZE || !is_hash(sha256)) throw ImportFailure(FILE_HEADER_MESSAGE);
    if (!is_recording_name(name) || !detail::is_native_file(relative_path)) throw ImportFailure(PATH_MESSAGE);
    TransferGuard guard(*this, std::string(name), std::string(name) + "/" + std::string(relative_path));
    check_cancelled(&cancel_);
    const HeldFolders held = open_folders(staging_folder_, name, relative_path);
    const Directory& folder = held.target();

    switch (folder.kind(held.leaf)) {
        case Directory::Kind::none:
            break;
        case Directory::Kind::file: {
            auto existing = folder.open_read(held.leaf);
            if (existing.size() == size) {
                detail::HashingSlot slot(&cancel_);
                if (checksum(existing, &cancel_) == sha256) return;
            }
            throw ImportFailure(DIFFERENT_FILE_MESSAGE);
        }
        default:
            throw ImportFailure(DIFFERENT_FILE_MESSAGE);
    }

    const std::string temporary = held.leaf + detail::TEMPORARY_SUFFIX;
    folder.remove(temporary);
    auto file = folder.create_exclusive(temporary, 0600);
    bool renamed = false;
    try {
        std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, BODY_PIECE)));
        Sha256 hash;
        std::uint64_t left = size;
        while (left > 0) {
            check_cancelled(&cancel_);
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            const std::size_t got = input.read(buffer.data(), want);
            if (got == 0) throw ImportFailure(CUT_MESSAGE);
            file.write(buffer.data(), got);
            hash.update(buffer.data(), got);
            left -= got;
        }
        file.sync();
        file.close();
        if (hash.hex_digest() != sha256) throw ImportFailure(BODY_HASH_MESSAGE);
        folder.rename(temporary, held.leaf);
        renamed = true;
        folder.sync();
        if (!still_in_place(staging_folder_, held)) throw ImportFailure(PATH_MESSAGE);
    } catch (...) {
        file.close();
        try {
            folder.remove(renamed ? held.leaf : temporary);
        } catch (const fs::filesystem_error&) {
        }
        throw;
    }
}

}  // namespace merovane::e2::wifi
