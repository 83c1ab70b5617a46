/*
 * Runs a Python emulator as a child process and talks to it over a local TCP connection, one JSON
 * object per line in each direction. The constructor forks, waits for the ready file, takes the
 * control port from it and connects, so a finished object can serve requests at once. request()
 * does the exchange; call() adds the check of the reply, and host_path() builds on call(). pid_ is
 * above zero just while there is a child to signal and reap, which stop() relies on.
 */
#include "support/adb_emulator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace merovane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto START_TIMEOUT = 30s;
constexpr auto REPLY_TIMEOUT = 120s;
constexpr auto STOP_GRACE = 5s;

// A file that cannot be opened gives an empty string, so an error message can include the log even
// when the child never created it.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reaps the child if it has ended; true when it has.
bool reaped(int pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

AdbEmulator::AdbEmulator(const fs::path& workdir) : workdir_(workdir) {
    fs::create_directories(workdir_);
    log_path_ = workdir_ / "adbemu.log";
    const fs::path ready = workdir_ / "adbemu.ready";
    // A ready file left by an earlier run in the same folder would end the wait below at once and
    // give a stale port.
    fs::remove(ready);

    std::vector<std::string> arguments = {MEROVANE_PYTHON,
                                          MEROVANE_ADBEMU,
                                          "serve",
                                          "--port",
                                          "5037",
                                          "--control-port",
                                          "0",
                                          "--workdir",
                                          workdir_.string(),
                                          "--ready-file",
                                          ready.string(),
                                          "--exit-with-parent"};
    // These pointers lead into the strings of arguments, which must stay unchanged until exec. The
    // array is built before the fork because allocating memory in the child is not
    // async-signal-safe.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string log = log_path_.string();

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start the ADB emulator: fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The emulator must not outlive a crashed test: it holds the
        // fixed ADB port that the next test needs.
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers a parent that dies after prctl. If it died between fork and
        // prctl, the child already has another parent, and this comparison catches that.
        if (::getppid() != parent) ::_exit(127);
#endif
        const int null_in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null_in < 0 || out < 0) ::_exit(127);
        ::dup2(null_in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    for (;;) {
        std::error_code error;
        if (fs::exists(ready, error)) {
            control_port_ = static_cast<std::uint16_t>(std::stoi(read_all(ready)));
            break;
        }
        // The child is reaped here, so pid_ is cleared before throwing and its number, which the
        // system may reuse, is never signalled.
        if (reaped(pid_)) {
            pid_ = -1;
            throw std::runtime_error("the ADB emulator ended at start:\n" + read_all(log_path_));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // A constructor that throws gets no destructor call, so the child has to be ended
            // here.
            stop();
            throw std::runtime_error("the ADB emulator did not get ready:\n" + read_all(log_path_));
        }
        std::this_thread::sleep_for(20ms);
    }
    control_ = platform::TcpConnection::connect("127.0.0.1", control_port_, 5s);
}

AdbEmulator::~AdbEmulator() {
    stop();
}

nlohmann::json AdbEmulator::request(const std::string& verb, const nlohmann::json& arguments) {
    nlohmann::json message = arguments.is_null() ? nlohmann::json::object() : arguments;
    // Set after the copy, so it replaces a "verb" key in arguments. dump() escapes line breaks
    // inside strings, which keeps the message on one line.
    message["verb"] = verb;
    control_.send_all(message.dump() + "\n");
    for (;;) {
        // A read may bring part of a line or more than one. With {"ok":true}, a line feed and {"o
        // pending, end is 11: 11 characters are parsed, 12 are erased and {"o waits for the next
        // read.
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return nlohmann::json::parse(line);
        }
        const std::string more = control_.read_some(65536, REPLY_TIMEOUT);
        if (more.empty()) throw std::runtime_error("the ADB emulator closed its control connection");
        pending_ += more;
    }
}

nlohmann::json AdbEmulator::call(const std::string& verb, const nlohmann::json& arguments) {
    nlohmann::json reply = request(verb, arguments);
    // A reply without "ok" counts as refused.
    if (!reply.value("ok", false)) {
        throw std::runtime_error("emulator refused " + verb + ": " + reply.value("error", std::string("?")));
    }
    return reply;
}

fs::path AdbEmulator::host_path(const std::string& device, const std::string& device_path) {
    return fs::path(
        call("host_path", {{"device", device}, {"path", device_path}})["host_path"].get<std::string>());
}

void AdbEmulator::stop() {
    control_.close();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    // Polling instead of a blocking wait lets the grace period run out.
    while (!reaped(pid_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
}

}  // namespace merovane::testing
