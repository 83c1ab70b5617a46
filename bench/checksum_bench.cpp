// Hashes one file with the program's checksum routine and prints the digest, the seconds taken and the
// process's peak resident memory, for bench/checksum.sh to compare against openssl on the same file.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "core/checksum.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_checksum FILE\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    std::string digest = merovane::checksum(argv[1]);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%s %.3f %ld\n", digest.c_str(), seconds, usage.ru_maxrss);
    return 0;
}
