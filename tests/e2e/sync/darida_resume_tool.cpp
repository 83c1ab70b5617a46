// A fresh program process doing what the next connection's sync session does on Darida glasses: connect,
// finish every pending retirement, then retire the named recording if it is still listed. Used by the
// end-to-end tests to show that an interrupted retirement is finished by another process.
//   darida_resume_tool ROOT NAME UNIT_ID ORIGIN CA_CERT TOKEN
// Exit status 0 when everything was retired, 1 with the message on standard error otherwise.
#include <algorithm>
#include <iostream>

#include "core/adb.h"
#include "drive_reader.h"
#include "sync/device_cleanup.h"

int main(int argc, char** argv) {
    using namespace merovane;
    if (argc != 7) {
        std::cerr << "usage: darida_resume_tool ROOT NAME UNIT_ID ORIGIN CA_CERT TOKEN\n";
        return 2;
    }
    const std::string root = argv[1], name = argv[2], unit_id = argv[3];
    const auto reader = testing::drive_reader_for(testing::ServiceAccess{argv[4], argv[5], argv[6]});
    try {
        Adb adb(find_adb(std::filesystem::path("/usr/bin/adb")));
        adb.connect();
        for (const auto& pending : discover_pending(adb, root)) {
            cleanup_recording(adb, root, pending.name, pending.unit_id, reader);
            std::cout << "finished " << pending.name << "\n";
        }
        const auto listed = adb.clip_names(root);
        if (std::find(listed.begin(), listed.end(), name) != listed.end()) {
            cleanup_recording(adb, root, name, unit_id, reader);
            std::cout << "retired " << name << "\n";
        }
        return 0;
    } catch (const ImportFailure& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
}
