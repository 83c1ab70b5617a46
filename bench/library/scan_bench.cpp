// Lists a library of N recordings (default 2,000: three Darida folders for every E2 folder, videos as sparse
// 256 MiB files) with scan_recordings, against a reference measured in the same run: a bare walk that lists
// every folder, stats every file and parses every metadata.json, with none of the checks. Prints the best of
// five runs of each, their ratio, the bytes the scan read (from /proc/self/io, to show that no video is read)
// and the process's peak resident memory. Asserts nothing beyond the scan listing every recording.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "platform/random.h"
#include "e2/e2_recording.h"
#include "storage/library.h"

namespace fs = std::filesystem;
using merovane::Json;

namespace {

constexpr std::uintmax_t VIDEO_BYTES = 256ull * 1024 * 1024;
// The E2 payload files, in their contract order.
const auto& E2_FILES = merovane::e2::NATIVE_FILES;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A unit id whose time part follows k, so the folders are in shooting order by name and by created_at alike.
std::string unit_id(int k) {
    char text[64];
    std::snprintf(text, sizeof text, "unit_bench_20260910T%02d%02d%02d000Z_", 10 + k / 3600, k / 60 % 60,
                  k % 60);
    std::string id = text;
    const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    for (int digit = 0, rest = k; digit < 8; ++digit, rest /= 32) id += alphabet[rest % 32];
    return id;
}

void make_recording(const fs::path& root, int k) {
    const std::string id = unit_id(k);
    const fs::path folder = root / id;
    fs::create_directories(folder);
    char created[40];
    std::snprintf(created, sizeof created, "2026-09-10T%02d:%02d:%02d.000Z", 10 + k / 3600, k / 60 % 60,
                  k % 60);
    Json metadata;
    if (k % 4 != 3) {
        metadata = Json{{"schema", "merovane.darida.raw.v1"},
                        {"files", {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"}},
                        {"created_at", created},
                        {"actual_duration_ms", 60000 + k},
                        {"unit_id", id},
                        {"site_id", "bench"}};
        write_text(folder / "frames.jsonl", std::string(4096, 'f'));
        write_text(folder / "imu.jsonl", std::string(4096, 'i'));
        write_text(folder / "rgb.mp4", "");
        fs::resize_file(folder / "rgb.mp4", VIDEO_BYTES);
    } else {
        Json files = Json::array();
        for (std::string_view entry : E2_FILES) {
            const std::string name(entry);
            const fs::path file = folder / name;
            fs::create_directories(file.parent_path());
            write_text(file, std::string(512, 'e'));
            if (name.ends_with(".mp4")) fs::resize_file(file, VIDEO_BYTES);
            files.push_back(name);
        }
        files.push_back("metadata.json");
        metadata = Json{{"schema", "merovane.e2.raw.v1"},
                        {"unit_id", id},
                        {"site_id", "bench"},
                        {"created_at", created},
                        {"actual_duration_ms", 60000 + k},
                        {"preview_file", "Camera0/video.mp4"},
                        {"preview_audio_file", "Audio/audio.mp4"},
                        {"files", files},
                        {"source", {{"device", "tobi-e2"}, {"recording_name", "20260910_000000"}}}};
    }
    write_text(folder / "metadata.json", merovane::json_text::pretty(metadata, true));
}

// The least a listing has to do: list each folder, stat each file, parse each metadata.json.
std::size_t bare_walk(const fs::path& root) {
    std::size_t parsed = 0;
    for (const auto& folder : fs::directory_iterator(root)) {
        std::uintmax_t bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
            if (entry.is_regular_file()) bytes += entry.file_size();
        }
        std::ifstream in(folder.path() / "metadata.json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (bytes > 0 && nlohmann::json::parse(text.str()).is_object()) ++parsed;
    }
    return parsed;
}

double best_seconds(const std::function<void()>& action) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        action();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

long long bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const fs::path work =
        fs::temp_directory_path() / ("merovane-scan-bench-" + merovane::platform::random_uuid4_hex());
    const fs::path root = work / "recordings";
    fs::create_directories(root);
    for (int k = 0; k < count; ++k) make_recording(root, k);

    std::size_t listed = 0;
    bare_walk(root);  // warm the caches for both alike
    listed = merovane::scan_recordings(root).size();
    if (listed != static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "scan listed %zu of %d recordings\n", listed, count);
        fs::remove_all(work);
        return 1;
    }
    const double reference = best_seconds([&] { bare_walk(root); });
    const double ours = best_seconds([&] { listed = merovane::scan_recordings(root).size(); });
    const long long before = bytes_read_so_far();
    merovane::scan_recordings(root);
    const long long read = bytes_read_so_far() - before;

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double video_gib = static_cast<double>(count - count / 4 + count / 4 * 3) * VIDEO_BYTES / (1 << 30);
    std::printf("scan_recordings of %d recordings (%.0f GiB of sparse video): %.3f s (%.1f us each)\n", count,
                video_gib, ours, ours * 1e6 / count);
    std::printf("bare walk (list, stat, parse metadata): %.3f s; ratio scan/reference %.2f\n", reference,
                ours / reference);
    std::printf("bytes read by one scan: %.2f MiB; peak RSS of the process: %.1f MiB\n",
                static_cast<double>(read) / (1 << 20), static_cast<double>(usage.ru_maxrss) / 1024);
    fs::remove_all(work);
    return 0;
}
