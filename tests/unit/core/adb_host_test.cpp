// The server's device list as the host protocol answers it: what is read, and what is passed over.
#include <gtest/gtest.h>

#include "core/adb_host.h"

namespace merovane {
namespace {

TEST(DeviceList, ReadsSerialAndStateOfEachLine) {
    const struct Case {
        const char* name;
        std::string payload;
        std::vector<ListedDevice> listed;
    } cases[] = {
        {"empty", "", {}},
        {"one", "GLASSES01\tdevice\n", {{"GLASSES01", "device"}}},
        {"no final line feed", "GLASSES01\tdevice", {{"GLASSES01", "device"}}},
        {"CR LF",
         "GLASSES01\tdevice\r\nE2SN0001\toffline\r\n",
         {{"GLASSES01", "device"}, {"E2SN0001", "offline"}}},
        // A state of several words stays whole; it is never "device".
        {"state with blanks",
         "G1\tno permissions (user in plugdev group)\n",
         {{"G1", "no permissions (user in plugdev group)"}}},
        {"no tab, empty serial and blank lines skipped",
         "garbage\n\n\tdevice\nG2\tdevice\n",
         {{"G2", "device"}}},
        {"a serial with blanks is taken as it stands", "G 3\tdevice\n", {{"G 3", "device"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_device_list(c.payload), c.listed) << c.name;
}

TEST(DeviceList, UsableOnlyWhenTheSameSerialIsReady) {
    const std::vector<ListedDevice> listed{{"G1", "unauthorized"}, {"G10", "device"}, {"E2", "device"}};
    EXPECT_FALSE(lists_usable(listed, "G1"));  // listed, not allowed yet
    EXPECT_TRUE(lists_usable(listed, "G10"));  // the whole serial, not a prefix
    EXPECT_FALSE(lists_usable(listed, "G"));
    EXPECT_FALSE(lists_usable({}, "G1"));
}

}  // namespace
}  // namespace merovane
