// Approves and uploads one recording folder to the service named on the command line and prints the seconds
// taken by the upload alone and the process's peak resident memory; bench/upload/run.py compares the time
// with curl sending the same chunks to the same endpoint in the same run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "service/approval.h"
#include "service/drive.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_upload ORIGIN CA_PEM TOKEN FOLDER JOURNALS\n");
        return 2;
    }
    using namespace merovane;
    auto http = std::make_shared<HttpClient>(HttpClient::Options{argv[2]});
    MerovaneGateway gateway(argv[1], http, argv[3], "local");
    try {
        const std::string event =
            approve_recording(argv[4], gateway, [](const ApprovalDetails&) { return true; });
        DriveUploader uploader(SiteProfile{"local", "bench", argv[1]}, std::filesystem::path(argv[5]),
                               gateway, http);
        const auto start = std::chrono::steady_clock::now();
        uploader.upload_recording(argv[4], event);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
    } catch (const ImportFailure& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
