// The bridge to USB devices: the ADB client program run as a child process against the ADB server on
// 127.0.0.1:5037, pinned by transport id to the one USB device found at connect time, so later commands never
// reach a device plugged in afterwards. Device protocols talk to the AdbBridge interface; Adb implements it,
// and test or field-debugging wrappers that fail chosen calls wrap it. Not thread-safe: one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json_text.h"
#include "platform/process.h"

namespace merovane {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds DEFAULT_TIMEOUT = 60s;
inline constexpr std::chrono::seconds CHECKSUM_TIMEOUT = 3600s;
inline constexpr std::chrono::seconds PULL_TIMEOUT = 21600s;

// Some adbd builds (E2s and older glasses) refuse a service request longer than 4 KiB: the stream closes and
// the command never runs. The client's request is "shell,v2," + "TERM={its terminal}," + "raw:" + the
// command, so every device command line the program builds stays within SHELL_COMMAND_LIMIT bytes, which
// leaves the rest for that prefix whatever terminal name the PC has.
inline constexpr std::size_t SERVICE_REQUEST_LIMIT = 4096;
inline constexpr std::size_t SHELL_COMMAND_LIMIT = 3584;

// What must still hold on the device for a metadata write to go ahead, tested in the write's own command.
struct WriteGuard {
    // "getprop ro.serialno" prints this: the command reached the device the caller means.
    std::optional<std::string> serial;
    // metadata.json's stat signature ("%s|%d|%i|%y|%z"): it was not changed since it was read.
    std::optional<std::string> signature;
};

// The primitive device operations, plus the Darida queries built on them.
class AdbBridge {
  public:
    virtual ~AdbBridge() = default;

    // Runs the client with the given arguments after the server address and the device selector; returns its
    // standard output, strictly decoded and trimmed. Raises ImportFailure / ImportCancelled.
    virtual std::string run(const std::vector<std::string>& arguments,
                            std::chrono::seconds timeout = DEFAULT_TIMEOUT) = 0;
    virtual const CancelEvent* cancel_event() const = 0;
    // Callers may swap the event for one operation and put the previous one back.
    virtual void set_cancel_event(const CancelEvent* event) = 0;
    // The device-selection arguments placed before every command. A bridge that selects no single pinned
    // transport answers empty, so deleting code that insists on "-t" and a transport id refuses it.
    virtual std::vector<std::string> selector() const { return {}; }
    // How many client commands have been started through this bridge, from any thread, failed ones
    // included: while the count stands, nothing reached the device since it was read. A wrapping bridge
    // answers its inner bridge's count; a bridge that keeps none answers nothing, and then no caller may
    // take anything as unchanged.
    virtual std::optional<std::uint64_t> commands_run() const { return std::nullopt; }

    // `run` with "shell" and the command line as one argument.
    virtual std::string shell(const std::string& command, std::chrono::seconds timeout = DEFAULT_TIMEOUT);
    virtual void pull(const std::string& remote, const std::filesystem::path& local);
    virtual void push(const std::filesystem::path& local, const std::string& remote);
    // Pulls device files into one PC folder, each under its base name, in one client command: one sync
    // session for all of them instead of a client process each.
    void pull_files(const std::vector<std::string>& remotes, const std::filesystem::path& folder);

    // Darida queries. Whether a recording is finished, and its sizes, are asked together with its metadata
    // in one command (core/recording_state.h).
    std::string package(const std::optional<std::string>& requested = std::nullopt);
    std::vector<std::string> clip_names(const std::string& root);
    Json metadata(const std::string& remote);
    std::map<std::string, std::string> checksums(const std::string& remote,
                                                 const std::vector<std::string>& files = {});
    // Replaces metadata.json through a partial file and one rename, only while `guard` holds; returns the
    // file as read back right after the rename, or nullopt when that answer is missing. The partial file is
    // written by the same shell command when the text fits in one, else pushed first, once a command of its
    // own has found `guard` holding (nothing is pushed otherwise).
    std::optional<Json> write_metadata(const std::string& remote, const Json& metadata,
                                       const WriteGuard& guard = {});
};

// While one lives, `hook` runs on the creating thread each time a device command of that thread waits on the
// client program (about every 0.2 s): a long pull watches its own progress this way, through any wrapping
// bridge, without a thread of its own. A hook that throws is ignored. Nested hooks: the innermost runs.
class WhileWaiting {
  public:
    explicit WhileWaiting(std::function<void()> hook);
    ~WhileWaiting();
    WhileWaiting(const WhileWaiting&) = delete;
    WhileWaiting& operator=(const WhileWaiting&) = delete;

  private:
    std::function<void()> hook_;
    std::function<void()>* previous_;
};

// Absolute path of the ADB client: the explicit path (which must be an executable file), else the first of
// the packaged runtime copy, MEROVANE_ADB, PATH, the SDK variables and the usual SDK folders. Raises
// ImportFailure.
std::filesystem::path find_adb(const std::optional<std::filesystem::path>& explicit_path = std::nullopt);

class Adb : public AdbBridge {
  public:
    explicit Adb(std::filesystem::path executable, const CancelEvent* cancel_event = nullptr);
    // An Adb pinned to a transport found earlier (a session's transport texts).
    static Adb pinned(std::filesystem::path executable, std::uint64_t transport_id,
                      const CancelEvent* cancel_event = nullptr);

    std::string run(const std::vector<std::string>& arguments,
                    std::chrono::seconds timeout = DEFAULT_TIMEOUT) override;
    const CancelEvent* cancel_event() const override { return cancel_event_; }
    void set_cancel_event(const CancelEvent* event) override { cancel_event_ = event; }

    // The transport id of the one USB device, asked of the ADB server directly (host:tport:usb).
    std::uint64_t usb_transport_id();
    // Starts the server if needed, pins the device by transport id and returns its serial.
    std::string connect();

    const std::filesystem::path& executable() const { return executable_; }
    std::vector<std::string> selector() const override { return selector_; }
    std::optional<std::uint64_t> commands_run() const override { return commands_run_.load(); }
    std::optional<std::uint64_t> transport_id() const { return transport_id_; }
    const platform::Environment& environment() const { return environment_; }

  private:
    Adb(std::filesystem::path executable, std::uint64_t transport_id, const CancelEvent* cancel_event);
    void start_server();
    // Runs the client with the server arguments, the selector and `arguments`.
    std::string execute(const std::vector<std::string>& server, const std::vector<std::string>& arguments,
                        std::chrono::seconds timeout);

    std::filesystem::path executable_;
    const CancelEvent* cancel_event_;
    std::vector<std::string> selector_{"-d"};
    std::optional<std::uint64_t> transport_id_;
    platform::Environment environment_;
    // Atomic: a session reads it while a user's discard may run a command on the same bridge.
    std::atomic<std::uint64_t> commands_run_{0};
};

// Message texts other modules compare against or reuse.
inline constexpr const char* COMMUNICATION_MESSAGE =
    "端末と通信できません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください。";
inline constexpr const char* CONNECT_MESSAGE =
    "端末の電源を入れ、データ通信に対応したUSB-"
    "Cケーブルで1台だけつないでください。\nつなぎ直したら、もう一度「端末を再確認」を押してください。";

inline constexpr const char* INFO_CHANGED_MESSAGE =
    "接続中に録画情報が変わりました。もう一度「端末を再確認」を押してください。";
inline constexpr const char* DEVICE_METADATA_MESSAGE =
    "端末の録画情報を読み込めません。録画の保存が終わってから、もう一度「端末を再確認」を押してください。";
inline constexpr const char* DEVICE_DATA_CHECK_MESSAGE =
    "端末の録画データを確認できません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください。";
inline constexpr const char* DEVICE_DATA_READ_MESSAGE =
    "端末の録画データを読み込めません。録画の保存が終わってから、もう一度「端末を再確認」を押してください。";

}  // namespace merovane
