/*
 * Keeps received E2 recordings on disk: it answers whether a native file is already held, and
 * turns a staged folder into a published one named by its unit id. Construction reads the history,
 * then resolves both folders and holds them open. A finish hashes the native files, compares their
 * digest with the sender's manifest, writes metadata.json, verifies, moves the folder and saves
 * the history. mutex_ guards the history and the list of new recordings and stays held for a whole
 * finish; transfers_mutex_ is taken inside it to keep incoming files away from a folder being
 * finished.
 */
#include "e2/wifi_store.h"

#include <algorithm>
#include <chrono>
#include <semaphore>
#include <system_error>

#include "core/checksum.h"
#include "core/clip_import.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/local_files.h"
#include "core/recording.h"
#include "core/text.h"
#include "e2/wifi_store_detail.h"
#include "platform/fs.h"
#include "storage/settings.h"

namespace merovane::e2::wifi {

namespace fs = std::filesystem;
using platform::Directory;

namespace {

using detail::is_native_file;
using detail::TEMPORARY_SUFFIX;

// The device's description files are small; this bounds what a hostile sender can make the PC load.
constexpr std::size_t MAX_DESCRIPTION_BYTES = 64 * 1024 * 1024;

// symlink_status does not follow a link in the last part of the path, so a link is reported as a
// link and fails here even when it points to a regular file. A missing path or an error also gives
// false.
bool is_regular_non_link(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && fs::is_regular_file(status);
}

// At file scope, so the two slots are shared by all stores in the process rather than counted per
// store.
std::counting_semaphore<> hashing_slots(2);

// A regular file, not a link, of exactly this size and SHA-256 (hashed only when the size fits).
bool holds_file(const fs::path& path, std::uint64_t size, std::string_view sha256,
                const CancelEvent* cancel) {
    if (!is_regular_non_link(path)) return false;
    std::error_code error;
    const auto actual = fs::file_size(path, error);
    if (error || actual != size) return false;
    // Taken only after the size matched, so a question about a missing file or one of another
    // length never waits behind running hashes.
    detail::HashingSlot slot(cancel);
    return checksum(path, cancel) == sha256;
}

// read_small_file, with nothing also when the file is not a regular file or cannot be read.
std::optional<std::string> read_description(const Directory& folder, const std::string& name,
                                            std::size_t limit) {
    try {
        // A caller cannot tell a missing file from an unreadable one: finish_recording rejects
        // both as a bad description, and write_metadata writes the file anew in both cases.
        return read_small_file(folder, name, limit);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

// A recording folder held open, with its native subfolders, so that what is hashed, written and published is
// this folder whatever happens to the names around it meanwhile.
struct HeldRecording {
    Directory folder;
    // Keyed by the names in NATIVE_FOLDERS, one held folder for each. publish() empties the map
    // before it moves the folder.
    std::map<std::string, Directory, std::less<>> subfolders;

    // The held folder that holds the native or local file `relative` ("Camera0/video.mp4", "id.txt"), and
    // the file's own name there.
    std::pair<const Directory*, std::string> locate(std::string_view relative) const {
        // "Camera0/video.mp4" has its slash at index 7, giving the held folder "Camera0" and the
        // leaf "video.mp4"; "id.txt" has no slash and stays in the recording folder itself.
        const auto slash = relative.find('/');
        if (slash == std::string_view::npos) return {&folder, std::string(relative)};
        // The lookup result is used unchecked, so the part before the slash must name a held
        // subfolder. The returned pointer leads into this object and is valid only while that
        // entry stays in place.
        return {&subfolders.find(relative.substr(0, slash))->second, std::string(relative.substr(slash + 1))};
    }
    platform::File open_read(std::string_view relative) const {
        const auto [parent, leaf] = locate(relative);
        return parent->open_read(leaf);
    }
};

// The existing folder `entry` of `parent` and its subfolders, none of them a link.
HeldRecording hold_recording(const Directory& parent, const std::string& entry) {
    HeldRecording held;
    try {
        held.folder = parent.open_existing(entry);
        for (auto sub : NATIVE_FOLDERS)
            held.subfolders.emplace(std::string(sub), held.folder.open_existing(std::string(sub)));
    } catch (const fs::filesystem_error&) {
        // The receiver treats a filesystem_error as a storage problem of this PC and tells the
        // user. A folder that is missing or cannot be opened is the sender's unfinished recording,
        // so it becomes an ImportFailure, which only rejects the request.
        throw ImportFailure(INCOMPLETE_MESSAGE);
    }
    return held;
}

// Removes the folder `name` of `parent` and everything in it through held folders, so a folder swapped for a
// link meanwhile loses only the link; what cannot be removed stays.
void remove_tree_quietly(const Directory& parent, const std::string& name) {
    try {
        {
            // Held in its own scope so that the handle is closed before remove_folder below; an
            // open folder cannot be removed on every platform.
            const Directory folder = parent.open_existing(name);
            for (const auto& [child, kind] : folder.entries()) {
                if (kind == Directory::Kind::directory) {
                    // A nested call swallows its own failures, so the loop goes on with the next
                    // child. A file that cannot be removed ends the loop for its folder, and the
                    // children after it stay as well.
                    remove_tree_quietly(folder, child);
                } else {
                    folder.remove(child);
                }
            }
        }
        parent.remove_folder(name);
    } catch (const fs::filesystem_error&) {
    }
}

// metadata.json by temporary name and rename inside the held folder; an identical file already there is left
// as it is, so a published folder finished again is never rewritten.
void write_metadata(const Directory& folder, const std::string& bytes) {
    const std::string target = "metadata.json";
    // The length of the new bytes is enough as the limit, because a longer file cannot be
    // identical.
    if (read_description(folder, target, bytes.size()) == bytes) return;
    const std::string temporary = target + TEMPORARY_SUFFIX;
    // A temporary left by an interrupted write would make the exclusive create below fail.
    folder.remove(temporary);
    auto file = folder.create_exclusive(temporary, 0600);
    try {
        file.write(bytes.data(), bytes.size());
        // The bytes reach the disk before the rename, so a power cut does not leave the final name
        // on a half-written file.
        file.sync();
        file.close();
        folder.rename(temporary, target);
    } catch (...) {
        // Closed before the removal, since an open file cannot be deleted on every platform. A
        // failure of the removal is dropped so that the caller sees the error that caused it.
        file.close();
        try {
            folder.remove(temporary);
        } catch (const fs::filesystem_error&) {
        }
        throw;
    }
}

Json history_json(const std::string& site_id,
                  const std::vector<std::pair<std::string, HistoryRecord>>& records) {
    Json recordings = Json::object();
    for (const auto& [name, record] : records) {
        Json files = Json::object();
        for (auto path : NATIVE_FILES) {
            // at() throws when a record lacks a native file. parse_history and finish_recording
            // both fill in the whole list, which keeps this from happening.
            const auto& entry = record.files.at(std::string(path));
            files[std::string(path)] = Json{{"size", entry.size}, {"sha256", entry.sha256}};
        }
        recordings[name] = Json{{"unit_id", record.unit_id},
                                {"manifest", record.manifest},
                                {"google_drive_upload_completed", record.google_drive_upload_completed},
                                {"files", std::move(files)}};
    }
    return Json{
        {"schema", PC_RECORDINGS_SCHEMA}, {"site_id", site_id}, {"recordings", std::move(recordings)}};
}

bool positive_integer(const Json& value) {
    // The type is tested first because get() throws on strings and null; fractions such as 3.5 and
    // booleans fail that test. An unsigned value of 2^63 or more turns negative in the conversion
    // and is refused as well.
    return (value.is_number_unsigned() || value.is_number_integer()) && value.get<std::int64_t>() > 0;
}

std::vector<std::pair<std::string, HistoryRecord>> parse_history(const Json& value,
                                                                 const std::string& site_id) {
    // One malformed record refuses the whole history; nothing is skipped or repaired. Missing keys
    // are read as null through value(), so they fail the same checks as values of the wrong type.
    const auto invalid = [] { return ImportFailure(HISTORY_INVALID_MESSAGE); };
    if (!value.is_object() || value.value("schema", Json()) != PC_RECORDINGS_SCHEMA ||
        value.value("site_id", Json()) != site_id) {
        throw invalid();
    }
    auto recordings = value.find("recordings");
    if (recordings == value.end() || !recordings->is_object()) throw invalid();
    std::vector<std::pair<std::string, HistoryRecord>> result;
    for (const auto& [name, record] : recordings->items()) {
        if (!is_recording_name(name) || !record.is_object()) throw invalid();
        HistoryRecord parsed;
        const Json unit = record.value("unit_id", Json());
        const Json manifest = record.value("manifest", Json());
        const Json completed = record.value("google_drive_upload_completed", Json());
        auto files = record.find("files");
        // Each is_string() must come before its get(), which would otherwise throw a JSON type
        // error instead of the ImportFailure callers expect. The unit id is only checked to be a
        // string here, so code that builds a path from a stored one tests is_unit_id first.
        if (!unit.is_string() || !manifest.is_string() || !is_hash(manifest.get<std::string>()) ||
            !completed.is_boolean() || files == record.end() || !files->is_object() ||
            files->size() != NATIVE_FILES.size()) {
            throw invalid();
        }
        parsed.unit_id = unit.get<std::string>();
        parsed.manifest = manifest.get<std::string>();
        parsed.google_drive_upload_completed = completed.get<bool>();
        for (const auto& [path, entry] : files->items()) {
            // Object keys are unique, so the right number of entries, each with a native name,
            // means that every native file is present exactly once.
            if (!is_native_file(path) || !entry.is_object()) throw invalid();
            const Json size = entry.value("size", Json());
            const Json sha256 = entry.value("sha256", Json());
            if (!positive_integer(size) || !sha256.is_string() || !is_hash(sha256.get<std::string>()))
                throw invalid();
            parsed.files[path] = FileEntry{size.get<std::uint64_t>(), sha256.get<std::string>()};
        }
        if (parsed.files.size() != NATIVE_FILES.size()) throw invalid();
        result.emplace_back(name, std::move(parsed));
    }
    return result;
}

std::vector<std::pair<std::string, HistoryRecord>> read_history(const std::optional<fs::path>& path,
                                                                const std::string& site_id) {
    // No path or no file yet means an empty history. A dangling link counts as present here, so it
    // is refused below rather than taken for a first start.
    if (!path || !platform::exists_or_link(*path)) return {};
    std::error_code error;
    // An unreadable history must fail rather than count as empty, because the next save_history
    // would replace it with the few records in memory. When file_size fails it returns the largest
    // possible value, so the size test already catches that.
    if (platform::is_link(*path) || !is_regular_non_link(*path) ||
        fs::file_size(*path, error) > MAX_HISTORY_BYTES || error) {
        throw ImportFailure(HISTORY_UNREADABLE_MESSAGE);
    }
    Json value;
    try {
        // The limit is given again because the file may have grown since its size was checked.
        value = json_text::read_file_strict(*path, MAX_HISTORY_BYTES);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(HISTORY_UNREADABLE_MESSAGE);
    } catch (const fs::filesystem_error&) {
        throw ImportFailure(HISTORY_UNREADABLE_MESSAGE);
    }
    return parse_history(value, site_id);
}

// The folder, created when missing, with links resolved; a link at the folder itself is refused.
fs::path prepare_folder(const fs::path& path, bool owner_only) {
    if (platform::is_link(path)) throw ImportFailure(FOLDER_LINK_MESSAGE);
    const fs::path absolute = fs::absolute(path);
    if (owner_only) {
        // Only the last folder gets the owner-only mode; missing parents are created with the
        // default permissions.
        fs::create_directories(absolute.parent_path());
        platform::create_directory(absolute, 0700);
    } else {
        fs::create_directories(absolute);
    }
    std::error_code error;
    if (platform::is_link(absolute) || !fs::is_directory(fs::symlink_status(absolute, error)))
        throw ImportFailure(FOLDER_LINK_MESSAGE);
    // file_path compares spelled paths with resolved ones, so the base it starts from has to be
    // free of links already. Otherwise a link higher up would make every path look redirected.
    return fs::canonical(absolute);
}

// Moves the verified folder `entry` of `parent` to `unit_id` in the library through the held folders. The
// move is undone, and the finish fails, unless the library folder is where it belongs before and after it.
void publish(HeldRecording held, const Directory& parent, const std::string& entry, const Directory& library,
             const fs::path& library_path, const std::string& unit_id) {
    // Contents go to disk from the inside out, files first, then subfolders, then the folder, so
    // that the move below never publishes a name whose contents could still be lost in a power
    // cut.
    for (auto path : LOCAL_FILES) held.open_read(path).sync();
    // No handle inside the folder stays open while it moves (a folder with open entries cannot be renamed
    // everywhere); after the move its subfolders must still be folders.
    for (const auto& [sub, subfolder] : held.subfolders) subfolder.sync();
    held.subfolders.clear();
    held.folder.sync();
    // The library folder must still be where the window looks for it, before and after the move.
    if (!library.is_at(library_path)) throw ImportFailure(FOLDER_LINK_MESSAGE);
    Directory published;
    try {
        published = parent.move_child(entry, std::move(held.folder), library, unit_id);
    } catch (const fs::filesystem_error& error) {
        // A name that vanished means the folders were changed during the move, so the request is
        // rejected. Other errors, such as a full disk, pass on unchanged and reach the user as a
        // storage failure.
        if (error.code() == std::errc::no_such_file_or_directory) throw ImportFailure(FOLDER_LINK_MESSAGE);
        throw;
    }
    const bool in_place =
        library.is_at(library_path) &&
        std::all_of(NATIVE_FOLDERS.begin(), NATIVE_FOLDERS.end(), [&](std::string_view sub) {
            return published.kind(std::string(sub)) == Directory::Kind::directory;
        });
    if (!in_place) {
        // Back to where it was, so that the next finish finds it; nothing stays where the library is not.
        library.move_child(unit_id, std::move(published), parent, entry);
        throw ImportFailure(FOLDER_LINK_MESSAGE);
    }
    // The move changed the entries of both folders, so both are synced.
    library.sync();
    parent.sync();
}

}  // namespace

namespace detail {

bool is_native_file(std::string_view path) {
    // The spelling must match a listed path exactly; nothing is normalised, so another separator
    // or another case is not native.
    return std::find(NATIVE_FILES.begin(), NATIVE_FILES.end(), path) != NATIVE_FILES.end();
}

// Waits in steps of 100 ms so that a cancel is noticed between them. If check_cancelled throws,
// the constructor has not finished and the destructor does not run, so no slot is released that
// was never taken.
HashingSlot::HashingSlot(const CancelEvent* cancel) {
    while (!hashing_slots.try_acquire_for(std::chrono::milliseconds(100))) check_cancelled(cancel);
}

HashingSlot::~HashingSlot() {
    hashing_slots.release();
}

}  // namespace detail

std::string manifest_digest(const std::map<std::string, FileEntry>& files) {
    std::string text;
    // Lines follow the order of NATIVE_FILES, not the map's order. A file p of 12 bytes with hash
    // h adds p, a tab, 12, a tab, h and a newline. The sender must build the same text, so a
    // change of order or separators here makes every manifest mismatch.
    for (auto path : NATIVE_FILES) {
        const auto& entry = files.at(std::string(path));
        text += std::string(path) + "\t" + std::to_string(entry.size) + "\t" + entry.sha256 + "\n";
    }
    return sha256_hex(text);
}

RecordingStore::RecordingStore(const fs::path& output, const fs::path& staging, std::string site_id,
                               std::optional<fs::path> history_path, WifiDriveReader drive_reader)
    : site_id_(std::move(site_id)),
      history_path_(std::move(history_path)),
      drive_reader_(std::move(drive_reader)) {
    // Read first, so that a bad history fails before any folder is created.
    recordings_ = read_history(history_path_, site_id_);
    output_ = prepare_folder(output, false);
    staging_ = prepare_folder(staging, true);
    try {
        output_folder_ = Directory::open(output_);
        staging_folder_ = Directory::open(staging_);
    } catch (const fs::filesystem_error&) {
        throw ImportFailure(FOLDER_LINK_MESSAGE);
    }
    // No transfer can be running during construction, so any temporary found now is a leftover.
    remove_stale_temporaries();
}

void RecordingStore::remove_stale_temporaries() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(staging_, error)) {
        const std::string name = entry.path().filename().string();
        // Only real folders with a recording's name are entered, so a link in the staging folder
        // is not followed. Files under their final names stay, and has_file can still report them
        // to a sender that resumes.
        if (!is_recording_name(name) || platform::is_link(entry.path()) || !entry.is_directory()) continue;
        for (auto path : LOCAL_FILES) {
            const fs::path temporary = entry.path() / fs::u8path(std::string(path) + TEMPORARY_SUFFIX);
            std::error_code ignored;
            if (platform::exists_or_link(temporary)) fs::remove(temporary, ignored);
        }
    }
}

fs::path RecordingStore::file_path(std::string_view name, std::string_view relative_path) const {
    if (!is_recording_name(name) || !is_native_file(relative_path)) throw ImportFailure(PATH_MESSAGE);
    const fs::path base = staging_ / std::string(name);
    const fs::path result = base / fs::u8path(std::string(relative_path));
    try {
        // A link placed at the recording folder or a subfolder would lead writes elsewhere: the resolved
        // paths must be exactly the spelled ones below the resolved staging folder.
        const fs::path resolved_base = fs::weakly_canonical(base);
        // weakly_canonical resolves the part that exists and keeps the rest, so this also works
        // before the folders are created. If Camera0 were a link to another folder, the resolved
        // path would start there and differ from the spelled one.
        const fs::path resolved = fs::weakly_canonical(result);
        if (resolved_base != base || resolved != result) throw ImportFailure(PATH_MESSAGE);
    } catch (const fs::filesystem_error&) {
        throw ImportFailure(PATH_MESSAGE);
    }
    return result;
}

bool RecordingStore::has_file(std::string_view name, std::string_view relative_path, std::uint64_t size,
                              std::string_view sha256) {
    if (!is_recording_name(name) || !is_native_file(relative_path) || size < 1 || !is_hash(sha256))
        throw ImportFailure(FILE_HEADER_MESSAGE);
    std::optional<HistoryRecord> record;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Copied, because hashing goes on after the lock is released and a finish may meanwhile
        // change the record or move it by growing the vector.
        if (HistoryRecord* found = find_record(name)) record = *found;
    }
    const std::string path(relative_path);
    if (record) {
        auto entry = record->files.find(path);
        // Once the upload to Google Drive is marked complete, a matching history entry is enough:
        // the disk is not read, and the answer stays true after the PC's copy is gone.
        if (record->google_drive_upload_completed && entry != record->files.end() &&
            entry->second == FileEntry{size, std::string(sha256)}) {
            return true;
        }
        // The id came from the history file and is about to become part of a path, so its form is
        // checked first. If the published copy does not match, the staged one is still tried
        // below.
        if (is_unit_id(record->unit_id) &&
            holds_file(output_ / record->unit_id / fs::u8path(path), size, sha256, &cancel_))
            return true;
    }
    return holds_file(file_path(name, relative_path), size, sha256, &cancel_);
}

std::pair<PcRecording, bool> RecordingStore::finish_recording(std::string_view name_view,
                                                              std::string_view manifest) {
    if (!is_recording_name(name_view) || !is_hash(manifest)) throw ImportFailure(FINISH_HEADER_MESSAGE);
    const std::string name(name_view);
    // Held to the end, so the pointer from find_record stays valid through the hashing and the
    // move. Other calls that need the history wait meanwhile.
    std::lock_guard<std::mutex> guard(mutex_);
    HistoryRecord* record = find_record(name);
    // Nothing is hashed or moved in this case, and the published folder need not exist any more.
    // The second value returned tells whether the upload to Google Drive is marked complete.
    if (record && record->manifest == manifest && record->google_drive_upload_completed) {
        return {PcRecording{name, record->unit_id, output_ / record->unit_id}, true};
    }

    // No file of this recording may arrive while it is hashed and moved.
    {
        std::lock_guard<std::mutex> transfers(transfers_mutex_);
        if (receiving_per_recording_.contains(name)) throw ImportFailure(INCOMPLETE_MESSAGE);
        finishing_.insert(name);
    }
    struct Finishing {
        RecordingStore& store;
        std::string name;
        // Runs on every way out, exceptions included; a name left in finishing_ would keep the
        // recording marked as busy. It locks transfers_mutex_ itself, so it is declared after the
        // block that held that lock.
        ~Finishing() {
            std::lock_guard<std::mutex> transfers(store.transfers_mutex_);
            store.finishing_.erase(name);
        }
    } finishing{*this, name};

    // The staged folder, or the published one when a finished recording is finished again; everything below
    // is read, written and moved through the held folders, never by following a name again.
    const bool staged = !record || staging_folder_.kind(name) != Directory::Kind::none;
    if (!staged && !is_unit_id(record->unit_id)) throw ImportFailure(INCOMPLETE_MESSAGE);
    const Directory& parent = staged ? staging_folder_ : output_folder_;
    const std::string entry = staged ? name : record->unit_id;
    const fs::path folder = parent.path() / entry;
    HeldRecording held = hold_recording(parent, entry);

    std::map<std::string, FileEntry> entries;
    std::map<std::string, std::string> hashes;
    for (auto native : NATIVE_FILES) {
        platform::File file;
        try {
            file = held.open_read(native);
        } catch (const fs::filesystem_error&) {
            throw ImportFailure(INCOMPLETE_MESSAGE);
        }
        const auto size = file.size();
        // parse_history refuses sizes below 1, so recording an empty file would make the saved
        // history invalid at the next start.
        if (size < 1) throw ImportFailure(INCOMPLETE_MESSAGE);
        const std::string sha256 = checksum(file, &cancel_);
        entries[std::string(native)] = FileEntry{size, sha256};
        hashes[std::string(native)] = sha256;
    }
    const std::string digest = manifest_digest(entries);
    // The digest is built from the bytes on disk, so a damaged or swapped file stops the finish
    // here, before anything in the folder is written.
    if (digest != manifest) throw ImportFailure(MANIFEST_MESSAGE);

    Json source;
    const auto [csv_folder, csv_name] = held.locate("Camera0/metainfo.csv");
    const std::optional<std::string> csv = read_description(*csv_folder, csv_name, MAX_DESCRIPTION_BYTES);
    const std::optional<std::string> json =
        read_description(held.folder, "metainfo.json", MAX_DESCRIPTION_BYTES);
    try {
        if (!json) throw ImportFailure(DESCRIPTION_MESSAGE);
        source = json_text::parse_strict(*json, MAX_DESCRIPTION_BYTES);
    } catch (const json_text::ParseError&) {
        throw ImportFailure(DESCRIPTION_MESSAGE);
    }
    if (!csv || !text::is_valid_utf8(*csv)) throw ImportFailure(DESCRIPTION_MESSAGE);

    const RecordingIdentity described = identity(source, *csv, site_id_, name, std::string("wifi"));
    write_metadata(held.folder, metadata_bytes(described.metadata));
    if (before_verification_) before_verification_();
    const auto expected = local_expected(hashes, described.metadata);
    // The folder that was hashed is the one verified and published, whatever its name leads to by now.
    verify_local(held.folder, expected, described.metadata, &cancel_, &hashes);

    const fs::path destination = output_ / described.unit_id;
    // The paths are equal when a published recording is finished again under the same unit id; it
    // is then already in place and nothing moves.
    if (folder != destination) {
        if (output_folder_.kind(described.unit_id) != Directory::Kind::none) {
            Directory earlier;
            try {
                earlier = output_folder_.open_existing(described.unit_id);
            } catch (const fs::filesystem_error&) {
                throw ImportFailure(FOLDER_LINK_MESSAGE);
            }
            // The earlier folder is verified against the same hashes before the new copy is
            // dropped. A failure leaves by exception, with both folders still there.
            verify_local(earlier, expected, described.metadata, &cancel_);
            // Closes the handles on the folder and its subfolders, which could otherwise block the
            // removal.
            held = HeldRecording();
            remove_tree_quietly(parent, entry);
        } else {
            publish(std::move(held), parent, entry, output_folder_, output_, described.unit_id);
        }
    }

    PcRecording published{name, described.unit_id, destination};
    new_pc_recordings_.push_back(published);
    // Published atomically so that new_pc_recording_count can be polled without mutex_, which a
    // finish holds through its hashing.
    new_pc_recording_count_.store(new_pc_recordings_.size(), std::memory_order_release);

    HistoryRecord updated;
    updated.unit_id = described.unit_id;
    updated.manifest = digest;
    updated.google_drive_upload_completed = record != nullptr && record->google_drive_upload_completed;
    for (auto native : NATIVE_FILES) {
        const std::string path(native);
        updated.files[path] = entries.at(path);
    }
    if (record) {
        *record = updated;
    } else {
        recordings_.emplace_back(name, updated);
    }
    // Saved only after the folder is in place, so the file never names a recording that was not
    // yet published. If saving fails the request is rejected, but the record is in memory, and a
    // repeated finish finds the published folder through it.
    save_history();
    return {published, updated.google_drive_upload_completed};
}

bool RecordingStore::mark_google_drive_upload_completed(const std::string& unit_id) {
    std::lock_guard<std::mutex> guard(mutex_);
    HistoryRecord* match = nullptr;
    // Two recording names can carry the same unit id. With a count of 2 it is unclear which one
    // was uploaded, so the call throws before any record changes.
    int count = 0;
    for (auto& [name, record] : recordings_) {
        if (record.unit_id == unit_id) {
            match = &record;
            ++count;
        }
    }
    if (count == 0) return false;
    if (count > 1) throw ImportFailure(HISTORY_AMBIGUOUS_MESSAGE);
    match->google_drive_upload_completed = true;
    save_history();
    return true;
}

bool RecordingStore::google_drive_matches(std::string_view name) {
    // Without a reader nothing can be confirmed, and the receiver answers that the recording is
    // verified on the PC only.
    if (!drive_reader_) return false;
    std::string unit_id;
    std::map<std::string, FileEntry> files;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        HistoryRecord* record = find_record(name);
        if (record == nullptr || !record->google_drive_upload_completed) return false;
        unit_id = record->unit_id;
        // Copied so that mutex_ is free during the Drive reading, which may take long and must not
        // hold up other requests.
        files = record->files;
    }
    std::optional<DriveRecording> drive;
    try {
        drive = drive_reader_(unit_id, &cancel_);
    } catch (const ImportCancelled&) {
        // Kept apart from the handler below so that closing the receiver is not reported as a
        // failure of Drive.
        throw;
    } catch (const std::exception&) {
        throw ImportFailure(DRIVE_MESSAGE);
    }
    if (!drive || drive->unit_id != unit_id || !drive->files.is_object()) return false;
    // Every file in the history must be listed with the same size and hash; extra entries on the
    // Drive side are ignored.
    for (const auto& [path, entry] : files) {
        auto found = drive->files.find(path);
        if (found == drive->files.end() || !found->is_object()) return false;
        const Json size = found->value("size", Json());
        const Json sha256 = found->value("sha256", Json());
        if (!positive_integer(size) || size.get<std::uint64_t>() != entry.size || !sha256.is_string() ||
            sha256.get<std::string>() != entry.sha256) {
            return false;
        }
    }
    return true;
}

std::vector<PcRecording> RecordingStore::new_pc_recordings() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return new_pc_recordings_;
}

std::size_t RecordingStore::new_pc_recording_count() const {
    return new_pc_recording_count_.load(std::memory_order_acquire);
}

void RecordingStore::set_before_verification(std::function<void()> hook) {
    // The hook is stored without a lock, so set it before any finish can run. It is called with
    // mutex_ held, and a call from it to a method that takes mutex_ would deadlock.
    before_verification_ = std::move(hook);
}

void RecordingStore::cancel() {
    // Takes no lock, so it gets through while a finish holds mutex_. Receiver::close calls it
    // before joining its threads, which would otherwise wait for long hashes.
    cancel_.set();
}

std::vector<std::pair<std::string, HistoryRecord>> RecordingStore::history() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return recordings_;
}

// The pointer leads into the vector, so the caller must hold mutex_ for as long as it uses it;
// appending a record may invalidate it.
HistoryRecord* RecordingStore::find_record(std::string_view name) {
    for (auto& [key, record] : recordings_) {
        if (key == name) return &record;
    }
    return nullptr;
}

void RecordingStore::save_history() {
    // Rewrites the whole history from memory, so the caller must hold mutex_. Without a path the
    // history lasts only as long as the store.
    if (history_path_) write_private_json(*history_path_, history_json(site_id_, recordings_));
}

}  // namespace merovane::e2::wifi
