/*
 * Deletes recording folders from a local library once their contents have passed a check. The
 * removals differ in the proof they ask for: a Drive record's sizes and hashes, the folder's own
 * metadata list, or that list plus sizes and hashes handed in by the caller. Each then gives the
 * folder and its list of names to delete_local_directory, which does the deleting and compares no
 * contents itself, so the checks have to come first. The sweep at the end picks candidate folders,
 * fetches their records in batches and sends each one found through the Drive-proven removal.
 */
#include "sync/local_cleanup.h"

#include <algorithm>

#include "core/checksum.h"
#include "core/json_text.h"
#include "core/local_files.h"
#include "core/recording.h"
#include "platform/fs.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void unsafe() {
    throw ImportFailure(LOCAL_UNSAFE_MESSAGE);
}

bool is_desktop_file(const std::string& name) {
    return std::find(DESKTOP_FILES.begin(), DESKTOP_FILES.end(), name) != DESKTOP_FILES.end();
}

// symlink_status does not follow links and reports errors through `error`, so a missing or
// unreadable path gives false here instead of an exception.
bool real_directory(const fs::path& path) {
    std::error_code error;
    return !platform::is_link(path) && fs::is_directory(fs::symlink_status(path, error));
}

bool real_file(const fs::path& path) {
    std::error_code error;
    return !platform::is_link(path) && fs::is_regular_file(fs::symlink_status(path, error));
}

// Each slash ends one parent path: "a/b/c.txt" yields "a" and "a/b", while a name without a slash
// adds nothing.
std::set<std::string> ancestor_folders(const std::vector<std::string>& names) {
    std::set<std::string> folders;
    for (const auto& name : names) {
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            folders.insert(name.substr(0, slash));
    }
    return folders;
}

}  // namespace

bool remove_local_copy_after_upload(const fs::path& output, const std::string& unit_id,
                                    const DriveRecordReader& drive) {
    // The reader runs before the folder is looked at, so if it throws, nothing local has been
    // touched.
    return remove_saved_local_copy(output, unit_id, drive(unit_id));
}

void delete_local_directory(const fs::path& directory, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const fs::path file = directory / fs::u8path(name);
        // A listed file that is already gone is skipped, which lets a half-finished removal be
        // completed.
        if (real_file(file)) fs::remove(file);
    }
    // What is left may only be desktop litter and the folders the listed paths needed; deepest first, so each
    // folder is empty when its turn comes.
    std::vector<fs::path> entries;
    // Paths are collected before any is removed, because deleting entries during the walk could
    // upset the iterator.
    for (auto it = fs::recursive_directory_iterator(directory); it != fs::recursive_directory_iterator();
         ++it)
        entries.push_back(it->path());
    // Depth counts the path parts below `directory`: "a/b" is 2 and "a" is 1, so "a/b" goes first.
    std::stable_sort(entries.begin(), entries.end(), [&](const fs::path& a, const fs::path& b) {
        const auto depth = [&](const fs::path& p) {
            const auto relative = p.lexically_relative(directory);
            return std::distance(relative.begin(), relative.end());
        };
        return depth(a) > depth(b);
    });
    for (const auto& entry : entries) {
        if (real_file(entry) && is_desktop_file(entry.filename().string())) {
            fs::remove(entry);
        } else if (real_directory(entry)) {
            // fs::remove refuses a folder that is not empty, so content appearing after the walk
            // is not swept away with it.
            fs::remove(entry);
        } else {
            unsafe();
        }
    }
    fs::remove(directory);
}

bool remove_saved_local_copy(const fs::path& output, const std::string& unit_id,
                             const std::optional<DriveRecording>& recording) {
    const fs::path folder = output / fs::u8path(unit_id);
    // An absent folder returns false before the id and the record are judged, so a missing record
    // is an error only when there is something to remove.
    if (!platform::exists_or_link(folder)) return false;
    if (!is_unit_id(unit_id) || !real_directory(folder) || !recording || recording->unit_id != unit_id)
        unsafe();
    const Json& files = recording->files;
    if (!files.is_object() || files.empty() || files.size() > MAX_RECORDING_FILES ||
        !files.contains("metadata.json"))
        unsafe();
    std::vector<std::string> names;
    for (const auto& [name, entry] : files.items()) {
        // These names become paths to delete, so each must pass the path check before it is joined
        // to the folder.
        if (!valid_recording_path(name) || !entry.is_object()) unsafe();
        names.push_back(name);
    }
    const std::set<std::string> listed(names.begin(), names.end());
    if (listed.size() != names.size()) unsafe();
    const std::set<std::string> folders = ancestor_folders(names);

    // First pass: everything present must be accounted for by the record. It looks only at what is
    // on disk, so listed files that are missing do not matter here.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string relative = path.lexically_relative(folder).generic_string();
        if (platform::is_link(path)) unsafe();
        if (real_directory(path)) {
            // Even an empty folder stops the removal unless some listed path runs through it.
            if (!folders.contains(relative)) unsafe();
        } else if (real_file(path) && is_desktop_file(path.filename().string())) {
            // Skipping applies to this pass only; a desktop file that the record does list is
            // still compared below.
            continue;
        } else if (!listed.contains(relative)) {
            unsafe();
        }
    }
    // Second pass: the listed files still present must match the record. Deletion starts only
    // after the whole loop, so one mismatch keeps all of them.
    for (const auto& name : names) {
        const fs::path file = folder / fs::u8path(name);
        if (!platform::exists_or_link(file)) continue;  // a removal interrupted earlier
        const Json& entry = files.at(name);
        const auto size = entry.find("size");
        const auto sha256 = entry.find("sha256");
        // The order matters: the types are tested before the values are read, and the cheap size
        // comparison comes before hashing the whole file.
        if (!real_file(file) || size == entry.end() || !size->is_number_integer() || sha256 == entry.end() ||
            !sha256->is_string() || fs::file_size(file) != size->get<std::uint64_t>() ||
            checksum(file) != sha256->get<std::string>()) {
            throw ImportFailure(LOCAL_MISMATCH_MESSAGE);
        }
    }
    delete_local_directory(folder, names);
    return true;
}

namespace {

// The metadata of a review copy that holds exactly the file set it lists, and that list in `names`; refused
// with the unsafe message when it cannot be read.
Json listed_copy_metadata(const fs::path& folder, std::vector<std::string>& names) {
    Json metadata;
    try {
        const fs::path file = folder / "metadata.json";
        if (!real_directory(folder) || !real_file(file)) unsafe();
        metadata = json_text::read_file_strict(file, MAX_METADATA_BYTES);
    } catch (const json_text::ParseError&) {
        unsafe();
    } catch (const fs::filesystem_error&) {
        unsafe();
    }
    // These two calls stand outside the try, so their exceptions reach the caller as they are, not
    // as the unsafe message.
    names = recording_files(metadata);
    validate_local_files(folder, metadata);
    return metadata;
}

}  // namespace

bool remove_uploaded_local_copy(const fs::path& output, const std::string& unit_id) {
    // The id is checked before a path is built from it, so a malformed one is refused even when no
    // such folder exists.
    if (!is_unit_id(unit_id)) unsafe();
    const fs::path folder = output / fs::u8path(unit_id);
    if (!platform::exists_or_link(folder)) return false;
    std::vector<std::string> names;
    // The returned metadata is not needed here; the call is made for its checks and to fill
    // `names`.
    listed_copy_metadata(folder, names);
    delete_local_directory(folder, names);
    return true;
}

bool remove_discarded_local_copy(const fs::path& output, const std::string& unit_id,
                                 const std::map<std::string, std::int64_t>& sizes,
                                 const std::map<std::string, std::string>& hashes) {
    if (!is_unit_id(unit_id)) unsafe();
    const fs::path folder = output / fs::u8path(unit_id);
    if (!platform::exists_or_link(folder)) return false;
    std::vector<std::string> names;
    const Json metadata = listed_copy_metadata(folder, names);
    const auto unit = metadata.find("unit_id");
    // Empty `sizes` must be refused, since the loop below would then compare nothing and let the
    // copy go. Equal counts, with each name of `sizes` also found in `hashes`, mean both maps
    // cover the same files.
    if (unit == metadata.end() || !unit->is_string() || unit->get<std::string>() != unit_id ||
        sizes.empty() || sizes.size() != hashes.size())
        throw ImportFailure(LOCAL_NOT_DISCARDED_MESSAGE);
    for (const auto& [name, size] : sizes) {
        const auto hash = hashes.find(name);
        const fs::path file = folder / fs::u8path(name);
        // Hashed without a cancel event: the device side is gone already, and a copy kept now would stay.
        if (hash == hashes.end() || std::find(names.begin(), names.end(), name) == names.end() ||
            !real_file(file) || fs::file_size(file) != static_cast<std::uintmax_t>(size) ||
            checksum(file) != hash->second)
            throw ImportFailure(LOCAL_NOT_DISCARDED_MESSAGE);
    }
    delete_local_directory(folder, names);
    return true;
}

// Adds to `counts` without resetting it, so the caller supplies the starting values. `log` may be
// empty and is tested before each use.
void remove_saved_local_recordings(const fs::path& output, const std::set<std::string>& active_unit_ids,
                                   const SavedRecordingsReader& read_saved, LocalCleanupCounts& counts,
                                   const std::function<void(const std::string&)>& log) {
    std::vector<std::string> candidates;  // ascending: the directory walk is sorted below
    // A library folder that does not exist leaves the list empty, and the sweep ends without
    // asking Drive.
    if (real_directory(output)) {
        for (const auto& entry : fs::directory_iterator(output)) {
            const std::string name = entry.path().filename().string();
            if (is_unit_id(name) && !active_unit_ids.contains(name) && real_directory(entry.path()))
                candidates.push_back(name);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    // With 250 candidates and batches of 100 the ranges are 0-99, 100-199 and 200-249; std::min
    // keeps the last one inside the list.
    for (std::size_t start = 0; start < candidates.size(); start += SAVED_BATCH) {
        const std::set<std::string> batch(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                                          candidates.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                   candidates.size(), start + SAVED_BATCH)));
        std::map<std::string, DriveRecording> saved;
        try {
            saved = read_saved(batch);
        } catch (const ImportFailure& failure) {  // a cancellation too: the session goes on without the sweep
            if (log) log(failure.message());
            // Removals and counts from earlier batches stand; this batch and the later ones are
            // left as they are.
            return;
        }
        for (const auto& unit_id : batch) {
            const auto it = saved.find(unit_id);
            // Without a record there is no proof of a saved copy, so the folder stays and neither
            // count changes.
            if (it == saved.end()) continue;
            try {
                // A false result, when the folder has vanished since the walk, counts neither as
                // cleaned nor as pending.
                if (remove_saved_local_copy(output, unit_id, it->second)) ++counts.local_cleaned;
            } catch (const ImportFailure& failure) {
                ++counts.local_cleanup_pending;
                if (log) log(failure.message());
            } catch (const fs::filesystem_error&) {
                // The file system's own error text is replaced by the fixed message, and the next
                // unit still gets its turn.
                ++counts.local_cleanup_pending;
                if (log) log(LOCAL_UNSAFE_MESSAGE);
            }
        }
    }
}

}  // namespace merovane
