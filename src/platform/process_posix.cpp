/*
 * Runs a child process and collects its output on the calling thread alone, without reader
 * threads. After the spawn, run_process repeats one round: stop test, deadline, drain, then a
 * waitpid that does not block. The wait inside drain paces the loop, and a pipe end set to -1
 * tells both functions that this stream is finished. Every way out after a successful spawn either
 * has reaped the child or found that waitpid cannot.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

extern char** environ;

namespace merovane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends; -1 marks an end as closed. Code that closes an end early must set it to -1, or
// the destructor closes a number that may by then belong to another file.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    bool open() {
        int fds[2];
        // O_CLOEXEC keeps these descriptors out of the started program. The copies that dup2 makes
        // as its standard output and error do not carry the flag and stay open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = fds[0];
        write_end = fds[1];
        return true;
    }
};

// Reads what is available on the open pipes for at most `wait`; closes a pipe at its end of file.
void drain(std::array<int*, 2> fds, std::array<std::string*, 2> sinks, std::chrono::milliseconds wait) {
    std::array<pollfd, 2> polls{};
    int count = 0;
    std::array<int, 2> index{};
    for (int i = 0; i < 2; ++i) {
        if (*fds[i] >= 0) {
            polls[count] = pollfd{*fds[i], POLLIN, 0};
            // Closed pipes are left out of polls, so slots and pipes can differ: with the first
            // pipe closed, the second sits in slot 0 and index[0] is 1.
            index[count++] = i;
        }
    }
    // With nothing to poll the wait is slept through, otherwise the caller's loop would spin until
    // the child exits.
    if (count == 0) {
        std::this_thread::sleep_for(wait);
        return;
    }
    int ready = ::poll(polls.data(), static_cast<nfds_t>(count), static_cast<int>(wait.count()));
    // Covers both a timeout and a poll cut short by a signal; the caller simply comes round again.
    if (ready <= 0) return;
    char buffer[65536];
    for (int k = 0; k < count; ++k) {
        // A hang-up must lead to a read too: it delivers any remaining bytes first, and then the 0
        // that closes the pipe.
        if ((polls[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        int i = index[k];
        // One read per pipe and call, because poll only promises that the first will not block.
        ssize_t n = ::read(*fds[i], buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(*fds[i]);
            *fds[i] = -1;
        }
    }
}

// An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Terminate, give the child two seconds, then kill; always reaps it.
void stop_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto grace_end = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (Clock::now() < grace_end) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // An error other than EINTR means there is no such child left to wait for, so SIGKILL is
        // not sent.
        if (done == pid || (done < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // Repeated after EINTR, since giving up here would leave a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> flatten(const Environment& environment) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
    return entries;
}

}  // namespace

Environment current_environment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        // Split at the first '=', so "A=b=c" becomes A with the value "b=c". Entries without '='
        // or without a name are dropped, and of a repeated name the first entry stays.
        auto equals = text.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

ProcessResult run_process(const ProcessRequest& request) {
    ProcessResult result;
    // The result starts out as start_failed, so each early return up to the spawn check reports
    // that.
    if (request.arguments.empty()) return result;
    Pipe out, err;
    if (!out.open() || !err.open()) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);

    // The child must not inherit our blocked signal mask or ignored dispositions (terminate must work).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // The pointers lead into request.arguments, which outlives the spawn; the const_cast only
    // satisfies the parameter type.
    for (const auto& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    char** env_pointer = environ;
    if (request.environment) {
        env_entries = flatten(*request.environment);
        // Taken only after env_entries is complete, because growing the vector would move the
        // strings and leave these pointers dangling.
        for (auto& e : env_entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        env_pointer = envp.data();
    }
    pid_t pid = -1;
    // Returns the error number itself instead of setting errno. A bare program name is searched on
    // this process's PATH, not on the one in request.environment.
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), env_pointer);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out.write_end);
    // While the parent holds a write end, the pipe never reaches its end of file, even after the
    // child is gone.
    out.write_end = -1;
    ::close(err.write_end);
    err.write_end = -1;
    if (spawned != 0) return result;

    const auto deadline = Clock::now() + request.timeout;
    std::array<int*, 2> fds{&out.read_end, &err.read_end};
    std::array<std::string*, 2> sinks{&result.standard_output, &result.standard_error};
    // Once the child closed both pipes it is normally ending within microseconds: look for its exit after a
    // wait that starts at a millisecond and grows to the poll interval, instead of a whole interval per
    // child.
    std::chrono::milliseconds closed_wait{1};
    try {
        for (;;) {
            if (request.should_stop && request.should_stop()) {
                stop_child(pid);
                result.outcome = ProcessResult::Outcome::stopped;
                return result;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                stop_child(pid);
                result.outcome = ProcessResult::Outcome::timed_out;
                return result;
            }
            // Rounds down, so in the last millisecond the wait is 0 and the loop polls without
            // pause until the deadline.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            const bool pipes_open = out.read_end >= 0 || err.read_end >= 0;
            drain(fds, sinks,
                  std::min({left, request.poll_interval, pipes_open ? request.poll_interval : closed_wait}));
            // With the default interval the waits run 1, 2, 4 and so on to 128, then stay at 200
            // ms.
            if (!pipes_open) closed_wait = std::min(closed_wait * 2, request.poll_interval);
            int status = 0;
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                // Collect what the child wrote before it ended; a grandchild holding the pipes open does not
                // keep us waiting past what is already buffered.
                while (out.read_end >= 0 || err.read_end >= 0) {
                    std::size_t before = result.standard_output.size() + result.standard_error.size();
                    drain(fds, sinks, std::chrono::milliseconds(0));
                    // A round that adds no bytes means the buffers are empty, even if a pipe is
                    // still open.
                    if (result.standard_output.size() + result.standard_error.size() == before) break;
                }
                result.outcome = ProcessResult::Outcome::exited;
                result.exit_code = status_code(status);
                return result;
            }
            if (done < 0 && errno != EINTR) {
                result.outcome = ProcessResult::Outcome::wait_failed;
                return result;
            }
        }
    } catch (...) {
        // Reached when should_stop throws or storing output runs out of memory; the child is ended
        // and reaped before the exception goes on.
        stop_child(pid);
        throw;
    }
}

}  // namespace merovane::platform
