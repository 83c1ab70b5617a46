/*
 * Builds shell command lines as text and runs none of them, so success can be judged only from
 * what the device prints. A test folder is made under its staging name by make_staging and takes
 * its final name in commit_fixture through one mv. Taking it away needs remove_files before
 * remove_folders, because rmdir refuses a folder that still has entries.
 */
#include "e2/debugger_commands.h"

#include <stdexcept>

#include "core/shell_quote.h"

namespace merovane::e2::debugger_commands {

namespace {

// Ends every command with " && ", so the caller's closing printf runs only after all of them
// succeeded: two files give "rm A && rm B && printf removed". An empty list throws, since the bare
// printf would report a removal that never happened.
std::string chain(const char* verb, const std::vector<std::string>& paths) {
    if (paths.empty()) throw std::invalid_argument("a removal needs at least one path");
    std::string command;
    for (const auto& path : paths) command += std::string(verb) + " " + shell_quote(path) + " && ";
    return command;
}

}  // namespace

// A file that cannot be read leaves its value empty. The newline before each later key separates
// it from a value that has none of its own.
std::string identity() {
    return "printf 'product='; cat /customer/version 2>/dev/null || true; printf '\\nusb='; cat "
           "/sys/class/extcon/extcon0/state 2>/dev/null || true; printf '\\ntransfer='; sed -n '1p' "
           "/customer/sd/e2/settings/transfer 2>/dev/null || true";
}

std::string processes() {
    return "for NAME in prog_sxrservice adbd usb_hotplug; do printf '%s=' \"$NAME\"; pidof \"$NAME\" "
           "2>/dev/null || true; printf '\\n'; done";
}

std::string startup_files() {
    return "for FILE in /customer/run_app.sh /customer/sd/e2/prog_sxrservice "
           "/customer/sd/e2/start_usb_import.sh "
           "/customer/sd/e2/start_wifi_upload.sh /customer/sd/e2/restart_when_usb_connected.sh; do [ -f "
           "\"$FILE\" ] && sha256sum \"$FILE\"; done";
}

// The parentheses make -print apply to all four name patterns; without them it would bind to the
// last one only.
std::string pending_paths() {
    return "find /customer/sd -maxdepth 1 -mindepth 1 \\( -name '.e2-delete-*' -o -name '.e2-discard-*' -o "
           "-name '.e2-reject-*' -o -name '.e2-manifest-*' \\) -print 2>/dev/null | sort";
}

// The -L tests are needed because -e follows a link and is false for a dangling one.
std::string name_in_use(const std::string& final_folder, const std::string& staging_folder) {
    const std::string f = shell_quote(final_folder);
    const std::string s = shell_quote(staging_folder);
    return "if [ -e " + f + " ] || [ -L " + f + " ] || [ -e " + s + " ] || [ -L " + s +
           " ]; then printf used; fi";
}

// Plain mkdir, without -p, fails on an existing name, so "ready" means this command made the
// folder.
std::string make_staging(const std::string& staging_folder, const std::string& final_folder) {
    const std::string s = shell_quote(staging_folder);
    const std::string f = shell_quote(final_folder);
    return "if [ ! -e " + s + " ] && [ ! -e " + f + " ]; then mkdir " + s + " && printf ready; fi";
}

std::string make_folder(const std::string& folder) {
    return "mkdir -p " + shell_quote(folder);
}

// The final name must be free because mv would otherwise put the staging folder inside an existing
// folder. The -L test is there since -d also accepts a link to a folder.
std::string commit_fixture(const std::string& staging_folder, const std::string& final_folder) {
    const std::string s = shell_quote(staging_folder);
    const std::string f = shell_quote(final_folder);
    return "if [ -d " + s + " ] && [ ! -L " + s + " ] && [ ! -e " + f + " ]; then mv " + s + " " + f +
           " && sync && printf installed; fi";
}

std::string read_marker(const std::string& folder) {
    const std::string q = shell_quote(folder);
    const std::string marker = shell_quote(folder + "/metainfo.json");
    return "if [ -f " + marker + " ] && [ ! -L " + q + " ]; then cat " + marker + "; fi";
}

std::string list_files(const std::string& folder) {
    return "find " + shell_quote(folder) + " -type f -print 2>/dev/null";
}

// With -depth a folder follows its contents, so this order suits remove_folders.
std::string list_folders(const std::string& folder) {
    return "find " + shell_quote(folder) + " -depth -type d -print 2>/dev/null";
}

std::string remove_files(const std::vector<std::string>& files) {
    return chain("rm", files) + "printf removed";
}

std::string remove_folders(const std::vector<std::string>& folders) {
    return chain("rmdir", folders) + "sync && printf removed";
}

std::string remove_empty_folder(const std::string& folder) {
    const std::string q = shell_quote(folder);
    return "if [ -d " + q + " ] && [ ! -L " + q + " ]; then rmdir " + q + " && sync && printf removed; fi";
}

}  // namespace merovane::e2::debugger_commands
