/*
 * Builds shell command lines as text; nothing here runs them. Paths go through shell_quote first,
 * and the test helpers expect text that is already quoted. Most commands wrap their work in an
 * `if`, so an unmet precondition prints nothing instead of raising an error, and the steps that
 * change the card are joined by `&&` up to the marker word.
 */
#include "e2/deletion_commands.h"

#include "core/shell_quote.h"
#include "e2/e2_recording.h"
#include "e2/usb_device.h"

namespace merovane::e2::commands {

namespace {

// `-e` follows links and calls a dangling one missing, so `-L` is tested too; both must fail
// before a name counts as free.
std::string absent(const std::string& quoted) {
    return "[ ! -e " + quoted + " ] && [ ! -L " + quoted + " ]";
}

std::string real_folder(const std::string& quoted) {
    return "[ -d " + quoted + " ] && [ ! -L " + quoted + " ]";
}

std::string real_file(const std::string& quoted) {
    return "[ -f " + quoted + " ] && [ ! -L " + quoted + " ]";
}

}  // namespace

std::string rename_recording(const std::string& recording, const std::string& pending,
                             const std::string& manifest, std::string_view payload) {
    const std::string r = shell_quote(recording);
    const std::string p = shell_quote(pending);
    const std::string m = shell_quote(manifest);
    const std::string t = shell_quote(manifest + ".tmp");
    // The order makes an interruption recoverable: the manifest gets its final name only after its
    // text is flushed, and the recording moves only after that. A cut before the last `mv` leaves
    // the source beside a complete manifest, the case resume_rename handles.
    return "if " + real_folder(r) + " && " + absent(p) + " && " + absent(m) + " && " + absent(t) +
           "; then printf %s " + shell_quote(payload) + " > " + t + " && sync && mv " + t + " " + m +
           " && sync && mv " + r + " " + p + " && sync && printf renamed; fi";
}

std::string remove_if_verified(const std::string& file, std::int64_t size, std::string_view sha256) {
    const std::string f = shell_quote(file);
    // The size is compared first, so a file of the wrong length is refused without hashing it.
    return "if " + real_file(f) + " && [ \"$(stat -c %s " + f + ")\" = " + shell_quote(std::to_string(size)) +
           " ] && [ \"$(sha256sum " + f + " | cut -d ' ' -f 1)\" = " + shell_quote(sha256) + " ]; then rm " +
           f + " && sync && printf removed; fi";
}

std::string finish(const std::string& pending, const std::string& manifest) {
    std::string command;
    for (auto folder : NATIVE_FOLDERS) {
        const std::string sub = shell_quote(pending + "/" + std::string(folder));
        // A subfolder that is already gone counts as done. One that still holds something makes
        // the later `rmdir` of the pending folder fail, which keeps the manifest.
        command += "[ ! -d " + sub + " ] || rmdir " + sub + " && ";
    }
    return command + "rmdir " + shell_quote(pending) + " && rm " + shell_quote(manifest) +
           " && sync && printf finished";
}

std::string remove_marker(const std::string& path) {
    const std::string x = shell_quote(path);
    return "if " + real_file(x) + "; then rm " + x + " && sync && printf removed; fi";
}

std::string read_manifest(const std::string& path) {
    const std::string x = shell_quote(path);
    return "if " + real_file(x) + "; then cat " + x + "; fi";
}

std::string list_card() {
    const std::string root = shell_quote(ROOT);
    return "if [ -d " + root + " ]; then ls -1A " + root + "; fi";
}

std::string folder_state(const std::string& source, const std::string& pending) {
    // The last printf stands outside both tests: a lone source gives "source:state", neither
    // folder ":state".
    return "if " + real_folder(shell_quote(source)) + "; then printf source; fi; if " +
           real_folder(shell_quote(pending)) + "; then printf pending; fi; printf " +
           std::string(FOLDER_STATE_MARKER);
}

std::string resume_rename(const std::string& source, const std::string& pending) {
    const std::string s = shell_quote(source);
    const std::string p = shell_quote(pending);
    // Without the absent test, `mv` would put the source inside an existing pending folder.
    return "if " + real_folder(s) + " && " + absent(p) + "; then mv " + s + " " + p +
           " && sync && printf renamed; fi";
}

std::string list_pending(const std::string& pending, std::string_view selection) {
    const std::string p = shell_quote(pending);
    // `selection` stays unquoted because find needs "-type l" as two arguments; pass only fixed
    // text.
    return "if " + real_folder(p) + "; then find " + p + " " + std::string(selection) + " -print; fi";
}

}  // namespace merovane::e2::commands
