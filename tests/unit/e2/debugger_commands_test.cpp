// The field debugger's device commands, text for text: a reviewer holds these beside the device's shell.
// Every path is quoted, and every command that changes the card prints its marker only after its last step.
#include <gtest/gtest.h>

#include "e2/debugger_commands.h"

namespace merovane::e2 {
namespace {

namespace commands = debugger_commands;

struct CommandCase {
    const char* what;
    std::string built;
    const char* expected;
};

TEST(DebuggerCommands, ExactTexts) {
    // The final folder and its hidden staging sibling lie in the same parent, so the commit can be
    // one mv from one name to the other after the files are in place.
    const std::string f = "/customer/sd/20990101_000001";
    const std::string s = "/customer/sd/.merovane-debugger-20990101_000001";
    // A test with -e follows a link and misses a dangling one, which is why "name in use" asks -L
    // as well. The removals are chained with &&, so "removed" is printed after the last one
    // succeeded. Folders go by rmdir, which refuses one that still holds something, and children
    // must come before their parent, the order that find -depth lists them in.
    const CommandCase cases[] = {
        {"identity", commands::identity(),
         "printf 'product='; cat /customer/version 2>/dev/null || true; printf '\\nusb='; cat "
         "/sys/class/extcon/extcon0/state 2>/dev/null || true; printf '\\ntransfer='; sed -n '1p' "
         "/customer/sd/e2/settings/transfer 2>/dev/null || true"},
        {"processes", commands::processes(),
         "for NAME in prog_sxrservice adbd usb_hotplug; do printf '%s=' \"$NAME\"; pidof \"$NAME\" "
         "2>/dev/null "
         "|| true; printf '\\n'; done"},
        {"startup files", commands::startup_files(),
         "for FILE in /customer/run_app.sh /customer/sd/e2/prog_sxrservice "
         "/customer/sd/e2/start_usb_import.sh "
         "/customer/sd/e2/start_wifi_upload.sh /customer/sd/e2/restart_when_usb_connected.sh; do [ -f "
         "\"$FILE\" ] "
         "&& sha256sum \"$FILE\"; done"},
        {"pending paths", commands::pending_paths(),
         "find /customer/sd -maxdepth 1 -mindepth 1 \\( -name '.e2-delete-*' -o -name '.e2-discard-*' -o "
         "-name "
         "'.e2-reject-*' -o -name '.e2-manifest-*' \\) -print 2>/dev/null | sort"},
        {"name in use", commands::name_in_use(f, s),
         "if [ -e /customer/sd/20990101_000001 ] || [ -L /customer/sd/20990101_000001 ] || [ -e "
         "/customer/sd/.merovane-debugger-20990101_000001 ] || [ -L "
         "/customer/sd/.merovane-debugger-20990101_000001 "
         "]; then printf used; fi"},
        {"make staging", commands::make_staging(s, f),
         "if [ ! -e /customer/sd/.merovane-debugger-20990101_000001 ] && [ ! -e /customer/sd/20990101_000001 "
         "]; "
         "then mkdir /customer/sd/.merovane-debugger-20990101_000001 && printf ready; fi"},
        {"make folder", commands::make_folder(s + "/Audio"),
         "mkdir -p /customer/sd/.merovane-debugger-20990101_000001/Audio"},
        {"commit", commands::commit_fixture(s, f),
         "if [ -d /customer/sd/.merovane-debugger-20990101_000001 ] && [ ! -L "
         "/customer/sd/.merovane-debugger-20990101_000001 ] && [ ! -e /customer/sd/20990101_000001 ]; then "
         "mv "
         "/customer/sd/.merovane-debugger-20990101_000001 /customer/sd/20990101_000001 && sync && printf "
         "installed; "
         "fi"},
        {"read marker", commands::read_marker(f),
         "if [ -f /customer/sd/20990101_000001/metainfo.json ] && [ ! -L /customer/sd/20990101_000001 ]; "
         "then cat "
         "/customer/sd/20990101_000001/metainfo.json; fi"},
        {"list files", commands::list_files(f),
         "find /customer/sd/20990101_000001 -type f -print 2>/dev/null"},
        {"list folders", commands::list_folders(f),
         "find /customer/sd/20990101_000001 -depth -type d -print 2>/dev/null"},
        {"remove files", commands::remove_files({f + "/id.txt", f + "/metainfo.json"}),
         "rm /customer/sd/20990101_000001/id.txt && rm /customer/sd/20990101_000001/metainfo.json && printf "
         "removed"},
        {"remove folders", commands::remove_folders({f + "/Audio", f}),
         "rmdir /customer/sd/20990101_000001/Audio && rmdir /customer/sd/20990101_000001 && sync && printf "
         "removed"},
        {"remove empty folder", commands::remove_empty_folder(s),
         "if [ -d /customer/sd/.merovane-debugger-20990101_000001 ] && [ ! -L "
         "/customer/sd/.merovane-debugger-20990101_000001 ]; then rmdir "
         "/customer/sd/.merovane-debugger-20990101_000001 && sync && printf removed; fi"},
    };
    // The whole text is compared, so a changed space or quote fails too, and the label tells which
    // command it was.
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
}

TEST(DebuggerCommands, ValuesThatCouldChangeTheCommandAreQuoted) {
    // The space and the semicolon would otherwise split the path and start a second command. Plain
    // paths stay bare, as the table above shows, so quotes appear where a value needs them.
    EXPECT_EQ(commands::make_folder("/customer/sd/a b; rm -rf x"), "mkdir -p '/customer/sd/a b; rm -rf x'");
    // An apostrophe cannot stand inside single quotes: the quoted part is closed after "it", the
    // apostrophe is added in double quotes, and a new single-quoted part opens for "s". The shell
    // joins the three into it's again.
    EXPECT_EQ(commands::remove_files({"/x/it's"}), "rm '/x/it'\"'\"'s' && printf removed");
    // An empty list is refused with an exception, so no command exists that could print "removed"
    // without having removed anything.
    EXPECT_THROW(commands::remove_files({}), std::invalid_argument);
}

}  // namespace
}  // namespace merovane::e2
