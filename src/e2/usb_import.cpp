#include "e2/usb_import.h"

#include <cstdio>

#include "core/local_files.h"
#include "core/size_total.h"
#include "e2/usb_recording.h"
#include "platform/fs.h"

namespace merovane::e2 {

namespace fs = std::filesystem;

namespace {

void say(const LogSink& log, const std::string& line) {
    if (log) log(line);
}

void report(const StateSink& on_state, ClipState state, const fs::path& destination) {
    if (on_state) on_state(state, destination);
}

void write_metadata_file(const fs::path& folder, const Json& metadata) {
    const std::string bytes = metadata_bytes(metadata);
    auto file = platform::File::create_exclusive(folder / "metadata.json", 0600);
    file.write(bytes.data(), bytes.size());
    file.close();
}

// Forces every file, its subfolder and the staging folder itself to stable storage before publishing.
void sync_staging(const fs::path& staging) {
    sync_staged_files(staging, std::vector<std::string>(LOCAL_FILES.begin(), LOCAL_FILES.end()));
    for (auto folder : NATIVE_FOLDERS) platform::sync_directory(staging / std::string(folder));
}

}  // namespace

void log_to_stdout(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

ImportResult import_recording(AdbBridge& adb, const RecordingIdentity& identity, const fs::path& output,
                              const fs::path& staging_root, const LogSink& log, const StateSink& on_state,
                              const ByteSink& on_bytes) {
    const CancelEvent* cancel = adb.cancel_event();
    const std::string remote = detail::remote(identity.name);
    check_cancelled(cancel);
    const auto before = checksums(adb, identity.name);
    const Json metadata = identity.metadata;
    const auto expected = local_expected(before, metadata);
    const fs::path destination = output / identity.unit_id;

    if (platform::exists_or_link(destination)) {
        report(on_state, ClipState::verifying, destination);
        verify_local(destination, expected, metadata, cancel);
        report(on_state, ClipState::ready, destination);
        return ImportResult::existing;
    }

    const auto file_sizes = sizes(adb, identity.name);
    const std::uint64_t total = size_total(file_sizes);
    const std::string space_message =
        "PCの空き容量が足りません。管理者に空き容量を増やしてもらってください。必要な空き容量：" +
        gigabytes_text(total) + " GB + 256 MB";
    if (platform::free_space(output) < add_saturating(total, FREE_SPACE_MARGIN))
        throw ImportFailure(space_message);
    report(on_state, ClipState::importing, destination);
    say(log, "E2の録画を取り込んでいます…（" + gigabytes_text(total) + " GB）");

    const fs::path staging = create_staging_folder(staging_root, "e2-" + identity.name);
    try {
        int index = 0;
        std::uint64_t still_to_copy = total;
        CopyMeter meter(total, on_bytes);
        for (auto file : NATIVE_FILES) {
            check_cancelled(cancel);
            const fs::path local = staging / fs::u8path(file);
            fs::create_directories(local.parent_path());
            say(log, "E2の録画データをコピーしています…（" + std::to_string(++index) + "/14）");
            const std::uint64_t base = total - still_to_copy;
            meter.update(base, 0);
            pull_to_staging(adb, {remote + "/" + std::string(file)}, local.parent_path(), still_to_copy,
                            space_message,
                            [&](std::uint64_t copied, std::size_t) { meter.update(base, copied); });
            still_to_copy -= static_cast<std::uint64_t>(file_sizes.at(std::string(file)));
        }
        meter.update(total, 0, true);
        write_metadata_file(staging, metadata);
        report(on_state, ClipState::verifying, destination);
        const std::vector<std::string> local_files(LOCAL_FILES.begin(), LOCAL_FILES.end());
        const auto [after, local_digests] =
            hash_alongside(staging, local_files, cancel, [&] { return checksums(adb, identity.name); });
        verify_local(staging, expected, metadata, cancel, &local_digests);
        if (after != before || !complete(adb, identity.name)) throw ImportFailure(CHANGED_MESSAGE);
        sync_staging(staging);
        if (platform::exists_or_link(destination)) throw ImportFailure(RACE_MESSAGE);
        platform::rename_no_replace(staging, destination);
    } catch (...) {
        remove_tree_quietly(staging);
        throw;
    }
    platform::sync_directory(output);
    report(on_state, ClipState::ready, destination);
    say(log, "E2の録画をPCに保存しました。端末上の原本は変更していません。");
    return ImportResult::imported;
}

}  // namespace merovane::e2
