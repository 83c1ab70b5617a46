#include <string>
#include <vector>

#include "app/launcher.h"
#include "platform/env.h"

int main(int argc, char** argv) {
    // UTF-8 on every system: on Windows argv is in the ANSI code page, so the wide command line is read.
    std::vector<std::string> args = merovane::platform::program_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    return merovane::app::launch(std::move(args));
}
