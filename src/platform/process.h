// The program's one child-process runner: arguments and a prepared environment, standard input from the null
// device, standard output and error captured and drained while waiting (a child writing megabytes never
// blocks), a monotonic deadline, a stop test polled at least every 0.2 s, and terminate → 2 s grace → kill
// whenever the wait ends early. No console window on Windows.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace merovane::platform {

using Environment = std::map<std::string, std::string>;

// The current process's environment as a map.
Environment current_environment();

struct ProcessRequest {
    std::vector<std::string> arguments;  // arguments[0] is the program: a path, or a name searched on PATH
    std::optional<Environment> environment;  // absent: inherit
    std::chrono::milliseconds timeout{60'000};
    std::chrono::milliseconds poll_interval{200};
    std::function<bool()> should_stop;  // polled between waits; true ends the run (the child is stopped)
};

struct ProcessResult {
    enum class Outcome { exited, timed_out, stopped, start_failed, wait_failed };
    Outcome outcome = Outcome::start_failed;
    int exit_code = -1;  // valid when outcome == exited; a signal death counts as 128 + signal
    std::string standard_output;
    std::string standard_error;
};

// Runs the child to its end or until the deadline or the stop test ends it early; never throws for the
// child's own failures (they are in the result). Exceptions thrown by should_stop pass on after the child was
// stopped.
ProcessResult run_process(const ProcessRequest& request);

}  // namespace merovane::platform
