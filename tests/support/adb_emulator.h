// The emulated ADB server (tests/fixtures/adb_emulator/adbemu.py) as a child of a C++ test: on the fixed port
// 5037 with its own work folder, driven through its JSON control port, stopped with SIGTERM, gone if the test
// dies. Tests that use it share the CTest lock adb_port_5037.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tcp.h"

namespace merovane::testing {

class AdbEmulator {
  public:
    // Starts `adbemu.py serve --port 5037 --control-port 0 --workdir {workdir} --ready-file …` and waits
    // until the ready file names the control port. Throws std::runtime_error (with the emulator's log) when
    // it cannot start.
    explicit AdbEmulator(const std::filesystem::path& workdir);
    ~AdbEmulator();  // stop()
    AdbEmulator(const AdbEmulator&) = delete;
    AdbEmulator& operator=(const AdbEmulator&) = delete;

    // Sends one verb with its arguments and returns the whole reply, {"ok": false, "error": …} included.
    nlohmann::json request(const std::string& verb,
                           const nlohmann::json& arguments = nlohmann::json::object());
    // The same, but a refused verb throws std::runtime_error with the emulator's error text.
    nlohmann::json call(const std::string& verb, const nlohmann::json& arguments = nlohmann::json::object());

    // The host path of a device path (inside the device's tree), for reading device bytes directly.
    std::filesystem::path host_path(const std::string& device, const std::string& device_path);

    // MEROVANE_E2E_LEGACY_SHELL set: the E2 suites plug devices whose adbd has no shell_v2 and runs commands
    // on a terminal, so exit statuses are lost, stderr is merged into stdout and lines end in CR LF.
    static bool legacy_shell() { return std::getenv("MEROVANE_E2E_LEGACY_SHELL") != nullptr; }
    // The plug arguments of an E2 with this serial under this device name, legacy shell included when set.
    static nlohmann::json e2_plug(const std::string& serial, const std::string& device) {
        nlohmann::json plug = {{"kind", "e2"}, {"serial", serial}, {"device", device}};
        if (legacy_shell()) {
            plug["features"] = nlohmann::json::array();
            plug["legacy_pty"] = true;
        }
        return plug;
    }

    // SIGTERM, then SIGKILL if it has not ended after a few seconds. Safe to call twice.
    void stop();

    std::uint16_t control_port() const { return control_port_; }
    const std::filesystem::path& log_path() const { return log_path_; }

  private:
    std::filesystem::path workdir_;
    std::filesystem::path log_path_;
    int pid_ = -1;
    std::uint16_t control_port_ = 0;
    platform::TcpConnection control_;
    std::string pending_;  // bytes read past the last reply line
};

}  // namespace merovane::testing
