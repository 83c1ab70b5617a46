/*
 * Starts a Python service as a child process and sends it control verbs as HTTP POST requests. The
 * constructor builds the command line from the options, waits for the ready file and keeps its
 * JSON in ready_, from which control_raw() takes the port. Each control call opens its own
 * connection, so no unread bytes pass from one call to the next. control() adds the status check,
 * and requests() is a control() call that unwraps one field. The ready file, log and work folder
 * all lie in temp_, so they belong to one object.
 */
#include "support/local_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/tcp.h"

namespace merovane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the child's pid, which the caller must reap. A failed exec is not reported here: the
// child exits with 127 and the constructor's wait loop notices that it ended.
int start_child(const std::vector<std::string>& arguments, const fs::path& log) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string log_text = log.string();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start the local service: fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
        int null = ::open("/dev/null", O_RDWR);
        int err = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        // Standard error alone goes to the log; standard output is discarded. If the log cannot be
        // opened, the child keeps the inherited standard error.
        if (err >= 0) ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Swallows read errors so that a missing log cannot replace the start failure being reported.
std::string read_text(const fs::path& path) {
    try {
        return read_file(path);
    } catch (...) {
        return {};
    }
}

}  // namespace

LocalService::LocalService() : LocalService(Options{}) {}

LocalService::LocalService(Options options) {
    const fs::path ready_file = temp_ / "ready.json";
    const fs::path log = temp_ / "service.log";
    std::vector<std::string> arguments = {MEROVANE_PYTHON,    MEROVANE_LOCAL_SERVICE,    "serve",
                                          "--workdir",        (temp_ / "work").string(), "--ready-file",
                                          ready_file.string()};
    if (options.rogue_ca) arguments.push_back("--rogue-ca");
    if (options.h2_front) arguments.push_back("--h2-front");
    if (options.seed) {
        arguments.push_back("--seed");
        arguments.push_back(std::to_string(*options.seed));
    }
    pid_ = start_child(arguments, log);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(ready_file)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has already reaped the child, so stop() must find nothing to signal.
            pid_ = -1;
            throw std::runtime_error("the local service did not start: " + read_text(log));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run when a constructor throws, so the child is ended here,
            // before its log is read.
            stop();
            throw std::runtime_error("the local service did not become ready: " + read_text(log));
        }
        std::this_thread::sleep_for(20ms);
    }
    ready_ = nlohmann::json::parse(read_file(ready_file));
}

LocalService::~LocalService() {
    stop();
}

void LocalService::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    int status = 0;
    // Zero means still running. The pid or an error ends the loop, so a child that can no longer
    // be waited for causes no delay.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
}

std::pair<int, nlohmann::json> LocalService::control_raw(const std::string& verb,
                                                         const nlohmann::json& arguments) const {
    const int port = ready_.at("control_port");
    // dump() gives UTF-8 and size() counts bytes, as Content-Length requires; an empty object is
    // sent as {} with length 2.
    const std::string body = arguments.dump();
    auto connection = platform::TcpConnection::connect("127.0.0.1", static_cast<std::uint16_t>(port), 10s);
    connection.send_all("POST /control/" + verb + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // The answer carries a Content-Length; read the head, then exactly that many body bytes.
    std::string received;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = received.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                auto at = received.find("Content-Length:");
                // A match after the head belongs to the body and does not count. The search is
                // case-sensitive, so the service has to spell the header this way.
                if (at == std::string::npos || at > head_end)
                    throw std::runtime_error("control answer without length");
                // 15 is the length of "Content-Length:". stoul skips the space and stops at the
                // carriage return, so " 27\r\n" gives 27.
                length = std::stoul(received.substr(at + 15));
            }
        }
        // The 4 is the blank line's CR LF CR LF. With head_end 80 and length 27, reading goes on
        // until 111 bytes are there; a zero length is complete with the head.
        if (head_end != std::string::npos && received.size() >= head_end + 4 + length) break;
        std::string piece = connection.read_some(65536, 60s);
        if (piece.empty()) throw std::runtime_error("the control channel closed before answering " + verb);
        received += piece;
    }
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 are the status.
    const int status = std::stoi(received.substr(received.find(' ') + 1, 3));
    return {status, nlohmann::json::parse(received.substr(head_end + 4, length))};
}

nlohmann::json LocalService::control(const std::string& verb, const nlohmann::json& arguments) const {
    auto [status, answer] = control_raw(verb, arguments);
    // Other success codes, such as 204, throw as well.
    if (status != 200) {
        throw std::runtime_error("control verb " + verb + " failed with " + std::to_string(status) + ": " +
                                 answer.dump());
    }
    return answer;
}

nlohmann::json LocalService::requests(const nlohmann::json& filters) const {
    return control("log", filters).at("requests");
}

}  // namespace merovane::testing
