/*
 * Drives an Android device through the adb client, one child process per command, and turns its
 * replies into package names, clip names, checksums and metadata. The AdbBridge methods build the
 * device commands and read the text that comes back through run(); Adb implements run() by putting
 * the server address and the device selector ahead of the arguments. An Adb that is not pinned
 * needs connect() first, because that starts the server, asks it for a transport id over its
 * socket and stores the id as the selector of later commands. Failures of a command surface as
 * ImportFailure with a message for the operator, and cancellation as ImportCancelled.
 */
#include "core/adb.h"

#include <algorithm>
#include <set>

#include "core/adb_host.h"
#include "core/recording.h"
#include "core/recording_state.h"
#include "core/shell_quote.h"
#include "core/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "platform/random.h"
#include "platform/unicode.h"

namespace merovane {

namespace fs = std::filesystem;

namespace {

// Held per thread, so a hook installed on one thread is not run by commands of another. It points
// into a live WhileWaiting object, or is null.
thread_local std::function<void()>* waiting_hook = nullptr;

// Whatever the hook throws is swallowed, so a failing hook cannot break off the adb command being
// waited for.
void run_waiting_hook() {
    if (waiting_hook == nullptr || !*waiting_hook) return;
    try {
        (*waiting_hook)();
    } catch (...) {
    }
}

constexpr const char* ADB_START_MESSAGE =
    "USB接続に必要なプログラムを起動できません。管理者にアプリを入れ直してもらってください。";
constexpr const char* ADB_MISSING_MESSAGE =
    "USB接続に必要なプログラムが見つかりません。管理者にアプリを入れ直してもらってください。";
constexpr const char* TIMEOUT_MESSAGE =
    "端末との通信に時間がかかっています。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください。";
constexpr const char* DECODE_MESSAGE =
    "端末から録画情報を読み込めません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください。";
constexpr const char* LINK_LOST_MESSAGE =
    "端末との通信が途切れました。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください。";
constexpr const char* ONE_DEVICE_MESSAGE =
    "端末を確認できません。接続する端末を1台にして、もう一度「端末を再確認」を押してください。";
constexpr const char* TRANSPORT_MESSAGE =
    "端末との接続を確認できません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください。";
constexpr const char* SERIAL_MESSAGE =
    "端末を確認できません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください。";
constexpr const char* PACKAGE_MESSAGE =
    "端末の撮影アプリを確認できません。管理者に端末の設定を確認してもらってください。";

// The adb client reads these variables to choose a device or a server, so they are removed to
// leave that choice to the -t, -H and -P options. On macOS emplace keeps an ADB_LIBUSB value that
// is already set.
platform::Environment child_environment() {
    auto environment = platform::current_environment();
    for (const char* name :
         {"ANDROID_SERIAL", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS", "ANDROID_ADB_SERVER_PORT"}) {
        environment.erase(name);
    }
    if constexpr (platform::CURRENT_OS == platform::Os::mac) environment.emplace("ADB_LIBUSB", "1");
    return environment;
}

// Joined with "/" by hand because device paths use it even when the host is Windows, where
// fs::path would prefer a backslash.
std::string path_in(const std::string& remote, std::string_view name) {
    return remote + "/" + std::string(name);
}

}  // namespace

// ---- AdbBridge
// -------------------------------------------------------------------------------------------------

std::string AdbBridge::shell(const std::string& command, std::chrono::seconds timeout) {
    // The command travels as one argument and is parsed by the device's shell, so callers must
    // quote paths with shell_quote before they get here.
    return run({"shell", command}, timeout);
}

void AdbBridge::pull(const std::string& remote, const fs::path& local) {
    run({"pull", remote, platform::path_to_utf8(local)}, PULL_TIMEOUT);
}

void AdbBridge::push(const fs::path& local, const std::string& remote) {
    run({"push", platform::path_to_utf8(local), remote}, DEFAULT_TIMEOUT);
}

// The filter of pm matches substrings, so the whole line is compared:
// "package:io.merovane.darida.other" does not satisfy a request for "io.merovane.darida". A
// requested name outside that filter is never found.
std::string AdbBridge::package(const std::optional<std::string>& requested) {
    const auto lines = text::split_lines(shell("pm list packages io.merovane.darida"));
    std::vector<std::string> candidates;
    if (requested) {
        candidates.push_back(*requested);
    } else {
        candidates.assign(PACKAGES.begin(), PACKAGES.end());
    }
    std::vector<std::string> available;
    for (const auto& name : candidates) {
        if (std::find(lines.begin(), lines.end(), "package:" + name) != lines.end())
            available.push_back(name);
    }
    // None installed and several installed are both refused, so the choice between two candidates
    // is never a guess.
    if (available.size() != 1) throw ImportFailure(PACKAGE_MESSAGE);
    return available.front();
}

// A missing folder takes the echo branch, because ls would exit non-zero and be reported as a
// communication failure. The marker line then goes through the same name filter as the others, and
// sorting makes the result independent of the order the device lists.
std::vector<std::string> AdbBridge::clip_names(const std::string& root) {
    const std::string quoted = shell_quote(root);
    const auto lines = text::split_lines(
        shell("if [ -d " + quoted + " ]; then ls -1 " + quoted + "; else echo MEROVANE_NO_RECORDINGS; fi"));
    std::vector<std::string> names;
    for (const auto& line : lines) {
        if (is_clip_name(line)) names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Json AdbBridge::metadata(const std::string& remote) {
    return metadata_text(shell("cat " + shell_quote(path_in(remote, "metadata.json"))));
}

// An empty `files` asks for every name in FILES. One sha256sum command covers all the requested
// files, and checksum_lines matches its output to the request.
std::map<std::string, std::string> AdbBridge::checksums(const std::string& remote,
                                                        const std::vector<std::string>& files) {
    std::vector<std::string> requested = files;
    if (requested.empty()) requested.assign(FILES.begin(), FILES.end());
    std::set<std::string> wanted(requested.begin(), requested.end());
    // A set smaller than the list reveals a repeated name: {a, a} gives 1 against 2. This is a
    // caller's mistake, hence invalid_argument and not a message for the operator.
    if (wanted.size() != requested.size() ||
        std::any_of(requested.begin(), requested.end(), [](const auto& name) {
            return std::find(FILES.begin(), FILES.end(), name) == FILES.end();
        })) {
        throw std::invalid_argument("checksums: requested names must be distinct payload file names");
    }
    std::string command = "sha256sum";
    for (const auto& name : requested) command += " " + shell_quote(path_in(remote, name));
    return checksum_lines(remote, text::split_lines(shell(command, CHECKSUM_TIMEOUT)), requested);
}

// Metadata that fits travels inside the shell command itself; a longer command is replaced by a
// push of a partial file followed by a guarded rename. Both routes end in the same final command,
// whose first output line tells the outcome.
std::optional<Json> AdbBridge::write_metadata(const std::string& remote, const Json& metadata,
                                              const WriteGuard& guard) {
    const std::string bytes = json_text::pretty(metadata, true);
    std::string command = metadata_write_command(remote, bytes, guard);
    if (command.size() > SHELL_COMMAND_LIMIT) {
        // A push writes the partial file with no test of its own, so the guards are asked first, in a
        // command of their own: a partial file never lands in the folder of another device, nor beside a
        // metadata.json changed since it was read. The rename after the push asks them again, in its own
        // command, since the device may change between the two.
        const std::string guard_command = metadata_guard_command(remote, guard);
        // An empty guard command means there is nothing to test. Otherwise the sole accepted
        // answer is the single line "unchanged"; extra lines or silence count as a communication
        // failure, and nothing is pushed.
        if (!guard_command.empty()) {
            const auto lines = text::split_lines(shell(guard_command));
            if (!lines.empty() && lines.front() == "changed") throw ImportFailure(INFO_CHANGED_MESSAGE);
            if (lines.size() != 1 || lines.front() != "unchanged") throw ImportFailure(COMMUNICATION_MESSAGE);
        }
        const fs::path local =
            platform::temp_directory() / ("merovane-metadata-" + platform::random_uuid4_hex() + ".json");
        // Removes the local copy on every way out, including a push that throws. The error_code
        // overload keeps the destructor from throwing during that unwinding.
        struct Cleanup {
            fs::path path;
            ~Cleanup() {
                std::error_code ignored;
                fs::remove(path, ignored);
            }
        } cleanup{local};
        {
            // Created exclusively with owner-only permissions, and closed before the push so that
            // adb reads the complete contents.
            auto file = platform::File::create_exclusive(local, 0600);
            file.write(bytes.data(), bytes.size());
            file.close();
        }
        push(local, path_in(remote, "metadata.json.merovane-partial"));
        command = metadata_replace_command(remote, guard);
    }
    // The marker, not the exit status, tells that the rename happened: an adbd without shell_v2 always exits
    // 0. The file read back in the same command, after the rename, is what the device now holds.
    const auto lines = text::split_lines(shell(command));
    if (!lines.empty() && lines.front() == "changed") throw ImportFailure(INFO_CHANGED_MESSAGE);
    if (lines.empty() || lines.front() != "renamed") throw ImportFailure(COMMUNICATION_MESSAGE);
    // Parsing starts at index 1, just after the "renamed" marker.
    return metadata_section(lines, 1);
}

// One adb process fetches all the remotes. `remotes` must not be empty, or adb would take the
// folder for the device path; with several remotes adb requires the folder to exist already.
void AdbBridge::pull_files(const std::vector<std::string>& remotes, const fs::path& folder) {
    std::vector<std::string> arguments{"pull"};
    arguments.insert(arguments.end(), remotes.begin(), remotes.end());
    arguments.push_back(platform::path_to_utf8(folder));
    run(arguments, PULL_TIMEOUT);
}

// ---- find_adb
// ------------------------------------------------------------------------------------------------

fs::path find_adb(const std::optional<fs::path>& explicit_path) {
    // A path given explicitly must work: it fails here and does not fall back to another adb found
    // below.
    if (explicit_path && !platform::is_executable_file(*explicit_path))
        throw ImportFailure(ADB_START_MESSAGE);
    const std::string program = platform::CURRENT_OS == platform::Os::windows ? "adb.exe" : "adb";
    // The order of insertion is the priority: the explicit path, the copy beside the program,
    // MEROVANE_ADB, PATH, then the usual SDK folders.
    std::vector<fs::path> candidates;
    if (explicit_path) candidates.push_back(*explicit_path);
    if (auto self = platform::executable_path())
        candidates.push_back(self->parent_path() / "runtime" / program);
    if (auto configured = platform::get_env_nonempty("MEROVANE_ADB"))
        candidates.push_back(fs::u8path(*configured));
    if (auto on_path = platform::find_on_path(program)) candidates.push_back(*on_path);
    for (const char* variable : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
        if (auto sdk = platform::get_env_nonempty(variable)) {
            candidates.push_back(fs::u8path(*sdk) / "platform-tools" / program);
        }
    }
    std::error_code error;
    const fs::path home = platform::home_directory();
    candidates.push_back(home / "Library" / "Android" / "sdk" / "platform-tools" / "adb");
    candidates.push_back(home / "Android" / "Sdk" / "platform-tools" / "adb");
    if (auto local = platform::get_env_nonempty("LOCALAPPDATA")) {
        candidates.push_back(fs::u8path(*local) / "Android" / "Sdk" / "platform-tools" / "adb.exe");
    }
    for (const auto& candidate : candidates) {
        if (!platform::is_executable_file(candidate)) continue;
        // Links are resolved to the real file; a candidate that cannot be resolved is passed over
        // for the next one.
        auto resolved = fs::canonical(fs::absolute(candidate), error);
        if (!error) return resolved;
    }
    throw ImportFailure(ADB_MISSING_MESSAGE);
}

// ---- Adb
// -----------------------------------------------------------------------------------------------------

Adb::Adb(fs::path executable, const CancelEvent* cancel_event)
    : executable_(std::move(executable)), cancel_event_(cancel_event), environment_(child_environment()) {}

Adb::Adb(fs::path executable, std::uint64_t transport_id, const CancelEvent* cancel_event)
    : Adb(std::move(executable), cancel_event) {
    // The adb server gives each new connection its own transport id, so after a replug these
    // commands fail instead of reaching whichever device is attached.
    selector_ = {"-t", std::to_string(transport_id)};
    transport_id_ = transport_id;
}

Adb Adb::pinned(fs::path executable, std::uint64_t transport_id, const CancelEvent* cancel_event) {
    return Adb(std::move(executable), transport_id, cancel_event);
}

std::string Adb::run(const std::vector<std::string>& arguments, std::chrono::seconds timeout) {
    return execute({"-H", ADB_SERVER_ADDRESS, "-P", std::to_string(ADB_SERVER_PORT)}, arguments, timeout);
}

// The client refuses to start a server behind any -H but "localhost" ("cannot start server on remote
// host"). Without -H it talks to, and when nothing answers launches, the local server on port 5037: the one
// bound to 127.0.0.1 that every later command and the host query name explicitly.
void Adb::start_server() {
    execute({"-P", std::to_string(ADB_SERVER_PORT)}, {"start-server"}, DEFAULT_TIMEOUT);
}

// Hooks nest: the newest replaces the current one and its destructor puts the former back. The
// objects must therefore end in reverse order on the thread that made them, and stay in place,
// since the pointer refers to their own member.
WhileWaiting::WhileWaiting(std::function<void()> hook) : hook_(std::move(hook)), previous_(waiting_hook) {
    waiting_hook = &hook_;
}

WhileWaiting::~WhileWaiting() {
    waiting_hook = previous_;
}

// adb accepts global options only before the command word, so the order is fixed: with transport
// 7, run({"get-serialno"}) becomes adb -H address -P port -t 7 get-serialno.
std::string Adb::execute(const std::vector<std::string>& server, const std::vector<std::string>& arguments,
                         std::chrono::seconds timeout) {
    check_cancelled(cancel_event_);
    platform::ProcessRequest request;
    request.arguments = {platform::path_to_utf8(executable_)};
    request.arguments.insert(request.arguments.end(), server.begin(), server.end());
    request.arguments.insert(request.arguments.end(), selector_.begin(), selector_.end());
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.environment = environment_;
    request.timeout = timeout;
    const CancelEvent* cancel = cancel_event_;
    // The hook runs on each call, before the cancel test. With a null event the answer is always
    // false, leaving the timeout as the limit.
    request.should_stop = [cancel] {
        run_waiting_hook();
        return cancel != nullptr && cancel->is_set();
    };
    // Counted before the launch, so commands that fail to start or time out are included.
    ++commands_run_;
    auto result = platform::run_process(request);
    using Outcome = platform::ProcessResult::Outcome;
    switch (result.outcome) {
        case Outcome::stopped:
            throw ImportCancelled();
        case Outcome::timed_out:
            throw ImportFailure(TIMEOUT_MESSAGE);
        case Outcome::start_failed:
        case Outcome::wait_failed:
            throw ImportFailure(COMMUNICATION_MESSAGE);
        case Outcome::exited:
            break;
    }
    // A child killed by the same interrupt that set the event reports a failure; the cancellation wins.
    check_cancelled(cancel_event_);
    if (result.exit_code != 0) throw ImportFailure(COMMUNICATION_MESSAGE);
    // Checked before any caller parses the text. The trim afterwards drops the final newline,
    // which lets connect() compare the serial directly.
    if (!text::is_valid_utf8(result.standard_output)) throw ImportFailure(DECODE_MESSAGE);
    return std::string(text::trim(result.standard_output));
}

// Speaks the adb server's own protocol: a four-byte status, then on OKAY an eight-byte id. The
// server answers FAIL when there is no USB device or more than one.
std::uint64_t Adb::usb_transport_id() {
    try {
        AdbHostConnection host(cancel_event_, LINK_LOST_MESSAGE);
        host.send("host:tport:usb");
        const std::string status = host.read_exact(4);
        if (status == "FAIL") {
            host.read_counted();  // the server's reason, never shown
            throw ImportFailure(ONE_DEVICE_MESSAGE);
        }
        if (status != "OKAY") throw ImportFailure(TRANSPORT_MESSAGE);
        const std::string id_bytes = host.read_exact(8);
        std::uint64_t id = 0;
        // The id arrives least significant byte first, so the loop runs from the last byte down:
        // 05 01 followed by six zeros gives 0x0105, which is 261.
        for (int i = 7; i >= 0; --i)
            id = (id << 8) | static_cast<unsigned char>(id_bytes[static_cast<std::size_t>(i)]);
        if (id == 0) throw ImportFailure(TRANSPORT_MESSAGE);
        return id;
    } catch (const ImportFailure&) {
        // Keeps the specific messages thrown above from being replaced by the general one below.
        throw;
    } catch (const std::exception&) {  // connection errors, time-outs, a length that is not hexadecimal
        throw ImportFailure(TRANSPORT_MESSAGE);
    }
}

std::string Adb::connect() {
    std::string serial;
    try {
        start_server();
        const std::uint64_t id = usb_transport_id();
        // Stored before get-serialno runs, so the serial is read from the very device the id
        // names.
        selector_ = {"-t", std::to_string(id)};
        transport_id_ = id;
        serial = run({"get-serialno"});
    } catch (const ImportCancelled&) {
        throw;
    } catch (const ImportFailure&) {
        // The more specific messages of the three steps are replaced by one connection message;
        // cancellation is caught first and passes unchanged.
        throw ImportFailure(CONNECT_MESSAGE);
    }
    // adb prints "unknown" with a successful exit when it has no serial, so the text has to be
    // tested too.
    if (serial.empty() || serial == "unknown") throw ImportFailure(SERIAL_MESSAGE);
    return serial;
}

}  // namespace merovane
