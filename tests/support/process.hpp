#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorvex::test {

// How a child process ended and what it wrote.
struct ProcessResult {
    int exit_status = -1;  // -1 when it did not exit on its own (signal or time-out)
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a program with exactly the given arguments (without argv[0]) and
// environment ("NAME=value" entries, nothing inherited), collects its standard
// output and error, and kills it when it runs longer than the time limit.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment,
                          std::chrono::milliseconds time_limit = std::chrono::seconds(20));

}  // namespace quorvex::test
