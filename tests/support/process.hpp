#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::test {

// How a child process ended and what it wrote.
struct ProcessResult {
    int exit_status = -1;  // -1 when it did not exit on its own (signal, stop or time-out)
    bool timed_out = false;
    bool stopped = false;  // ended because the stop condition held
    std::string out;
    std::string err;
};

// Told what the process wrote so far (standard output, standard error) after
// each read; true stops the process.
using StopCondition = std::function<bool(const std::string& out, const std::string& err)>;

// The path of this process's own executable.
std::string own_executable();

// The sanitizers' options of this process, as "NAME=value" entries. A child
// that is a build of this tree is sanitized as this process is, and must read
// the same suppressions and exit codes.
std::vector<std::string> sanitizer_options();

// The arguments of `env` that run `program` with only the given variables
// ("NAME=value") and the sanitizers' options that they do not set.
std::vector<std::string> plain_env_args(const std::vector<std::string>& variables, const std::string& program);

// Runs a program with exactly the given arguments (without argv[0]) and
// environment ("NAME=value" entries, nothing inherited but the sanitizers'
// options that the given entries do not set), collects its standard
// output and error, and kills it once `stop_when` holds or when it runs longer
// than the time limit.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment,
                          std::chrono::milliseconds time_limit = std::chrono::seconds(20),
                          const StopCondition& stop_when = {});

// What a child process wrote, every line led by "child| ", for a failure
// message. A child test binary's verdict lines, printed as they came, would
// start lines of the printing test's own output, where the shard runner
// (scripts/test-shards.sh) takes them for that test's verdict.
std::string child_output(std::string_view text);

}  // namespace quorvex::test
