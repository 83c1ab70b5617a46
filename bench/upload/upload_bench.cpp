// Uploads one approved recording folder to the service named on the command line as the desktop's upload
// worker does (the recording hashed once and matched against the approved files digest, given in
// MEROVANE_BENCH_FILES_SHA256, then sent with those hashes) and prints, as one JSON object, the seconds of
// each phase of the upload (hashing, preparation, sending with its connection set-up, the local re-check,
// the service's verification), the upload's own seconds and the process's peak resident memory.
// bench/upload/run.py times the whole process and compares it with curl sending the same chunks to the same
// endpoint in the same run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "service/drive.h"
#include "service/upload_queue.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: bench_upload ORIGIN CA_PEM TOKEN FOLDER JOURNALS APPROVAL_EVENT\n");
        return 2;
    }
    using namespace merovane;
    auto http = std::make_shared<HttpClient>(HttpClient::Options{argv[2]});
    MerovaneGateway gateway(argv[1], http, argv[3], "local");
    try {
        DriveUploader uploader(SiteProfile{"local", "bench", argv[1]}, std::filesystem::path(argv[5]),
                               gateway, http);
        const auto start = std::chrono::steady_clock::now();
        const char* approved = std::getenv("MEROVANE_BENCH_FILES_SHA256");
        if (approved == nullptr) {
            std::fprintf(stderr, "MEROVANE_BENCH_FILES_SHA256 is not set\n");
            return 2;
        }
        const RecordingManifest checked =
            check_approved_bytes(argv[4], QueuedApproval{read_recording(argv[4]).unit_id, argv[6], approved});
        const double checking =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uploader.upload_recording(argv[4], argv[6], {}, nullptr, &checked);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const UploadTimings& t = uploader.timings();
        std::printf(
            "{\"upload\": %.3f, \"hashing\": %.3f, \"preparation\": %.3f, \"sending\": %.3f, \"connecting\": "
            "%.3f, "
            "\"local_check\": %.3f, \"service_verification\": %.3f, \"max_rss_kib\": %ld}\n",
            seconds, checking + t.hashing, t.preparation, t.sending, t.connecting, t.local_check,
            t.service_verification, usage.ru_maxrss);
    } catch (const ImportFailure& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
