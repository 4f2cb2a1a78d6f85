// The process helpers of the tests: a child gets the sanitizers' options of
// the test binary unless its caller set its own, whichever way it is started;
// a child's output, quoted in a failure message, holds no verdict line.
#include "support/process.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

// The entries of an `env` listing that set `name`.
std::vector<std::string> settings_of(const std::string& listing, const std::string& name) {
    std::vector<std::string> found;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(name + "=")) found.push_back(line);
    }
    return found;
}

TEST(ChildProcess, TheCallersOwnSanitizerOptionWinsAndTheInheritedOneFillsIn) {
    // A value no build sets, so that the child can only have it from here.
    const ScopedEnv inherited("TSAN_OPTIONS", "inherited_by_the_child=1");
    struct Row {
        const char* what;
        std::vector<std::string> variables;
        const char* seen;
    };
    const std::vector<Row> rows = {
        {"the caller sets its own", {"TSAN_OPTIONS=own=1"}, "TSAN_OPTIONS=own=1"},
        {"the caller sets it empty", {"TSAN_OPTIONS="}, "TSAN_OPTIONS="},
        {"the caller sets only others", {"A=1"}, "TSAN_OPTIONS=inherited_by_the_child=1"},
        {"the caller sets a longer name", {"TSAN_OPTIONSX=1"}, "TSAN_OPTIONS=inherited_by_the_child=1"},
    };
    const std::string env = "/usr/bin/env";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto direct = run_process(env, {}, row.variables, 60s);
        ASSERT_EQ(direct.exit_status, 0) << direct.err;
        EXPECT_EQ(settings_of(direct.out, "TSAN_OPTIONS"), std::vector<std::string>{row.seen}) << "run_process";
        // `env -i` given the entries in order, as the servers are started.
        const auto plain = run_process(env, plain_env_args(row.variables, env), {}, 60s);
        ASSERT_EQ(plain.exit_status, 0) << plain.err;
        EXPECT_EQ(settings_of(plain.out, "TSAN_OPTIONS"), std::vector<std::string>{row.seen}) << "plain_env_args";
    }
}

TEST(ChildProcess, QuotedOutputHoldsNoLineThatReadsAsAVerdict) {
    struct Row {
        const char* what;
        const char* text;
        const char* quoted;
    };
    const std::vector<Row> rows = {
        {"nothing", "", ""},
        {"verdict lines", "[ RUN      ] A.B\n[  FAILED  ] A.B (1 ms)\n",
         "child| [ RUN      ] A.B\nchild| [  FAILED  ] A.B (1 ms)\n"},
        {"a last line without its end", "[       OK ] A.B (1 ms)", "child| [       OK ] A.B (1 ms)\n"},
        {"empty lines", "\n\nx\n", "child| \nchild| \nchild| x\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(child_output(row.text), row.quoted);
    }
}

}  // namespace
}  // namespace quorvex::test
