// The test command's own guards: a part that a test leaves running fails that
// test by name, a shard that ran fewer tests than it planned fails the run,
// and so does a run in which no test ran at all.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/gateway_link.hpp"
#include "support/async_run.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

std::string own_binary() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("readlink /proc/self/exe failed");
    return std::string(path, static_cast<std::size_t>(n));
}

std::string script(const char* name) { return std::string(QUORVEX_SOURCE_DIR) + "/scripts/" + name; }

std::vector<std::string> plain_environment(std::vector<std::string> more) {
    more.emplace_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    return more;
}

// A temporary folder, removed with everything in it at the end of the scope.
struct TempDir {
    std::string path = make_temp_dir("quorvex-runner");
    ~TempDir() { remove_tree(path); }
};

void write_file(const std::string& path, const std::string& text, bool executable = false) {
    std::ofstream(path) << text;
    if (executable) ::chmod(path.c_str(), 0755);
}

// Run by the first test below in a process of its own, never in the suite
// (disabled): the first leaves the gateway link locked past its end, the
// second lets it go.
std::optional<mqtt::GatewayClientLock>& left_held() {
    static std::optional<mqtt::GatewayClientLock> held;
    return held;
}

TEST(GiveBackChild, DISABLED_LeavesTheGatewayLinkLocked) {
    left_held().emplace(run_async(mqtt::lock_gateway_mqtt_client()));
}

TEST(GiveBackChild, DISABLED_UnlocksTheGatewayLink) {
    left_held().reset();
    // Free again: nothing else holds it.
    auto lock = run_async(mqtt::lock_gateway_mqtt_client(), 10s);
    lock.unlock();
}

TEST(TestRunner, APartLeftRunningFailsTheTestThatLeftItByNameAndNoOther) {
    const auto run = run_process(
        own_binary(), {"--gtest_filter=GiveBackChild.*", "--gtest_also_run_disabled_tests", "--gtest_color=no"},
        plain_environment({"QUORVEX_TEST_GIVE_BACK_LIMIT_MS=200"}), 60s);
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("the gateway link (a lock on it still held) did not end within 200 ms of the test's end"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("[  FAILED  ] GiveBackChild.DISABLED_LeavesTheGatewayLinkLocked ("), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("[       OK ] GiveBackChild.DISABLED_UnlocksTheGatewayLink ("), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("1 FAILED TEST"), std::string::npos) << run.out;
}

// What a test binary printed, for a stand-in that prints it and exits.
struct ShardCase {
    const char* what;
    const char* printed;
    int exit_status;
    bool passes;
    const char* closing;
};

constexpr char kRunning2[] = "[==========] Running 2 tests from 1 test suite.\n";
constexpr char kFirstOk[] = "[ RUN      ] A.First\n[       OK ] A.First (1 ms)\n";
constexpr char kSecondOk[] = "[ RUN      ] A.Second\n[       OK ] A.Second (1 ms)\n";
constexpr char kSecondFailed[] = "[ RUN      ] A.Second\nx.cpp:1: Failure\n[  FAILED  ] A.Second (1 ms)\n";
constexpr char kRan2[] = "[==========] 2 tests from 1 test suite ran. (2 ms total)\n";

TEST(TestCommand, AShardThatRanFewerTestsThanItPlannedOrARunOfNoneFails) {
    const std::string complete = std::string(kRunning2) + kFirstOk + kSecondOk + kRan2;
    const std::string failed = std::string(kRunning2) + kFirstOk + kSecondFailed + kRan2;
    const std::string one_unrun = std::string(kRunning2) + kFirstOk + kRan2;
    const std::string no_summary = std::string(kRunning2) + kFirstOk + kSecondOk;
    const std::string none =
        "[==========] Running 0 tests from 0 test suites.\n"
        "[==========] 0 tests from 0 test suites ran. (0 ms total)\n";
    const std::vector<ShardCase> cases = {
        {"all passed", complete.c_str(), 0, true, "2 passed, 0 failed"},
        {"one failed", failed.c_str(), 1, false, "1 passed, 1 failed"},
        {"one never ran, status 0", one_unrun.c_str(), 0, false, "1 passed, 1 failed"},
        {"no summary, status 0", no_summary.c_str(), 0, false, "2 passed, 1 failed"},
        {"no test ran", none.c_str(), 0, false, "0 passed, 1 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string binary = dir.path + "/stand-in";
        write_file(dir.path + "/printed", c.printed);
        write_file(binary, "#!/bin/sh\ncat '" + dir.path + "/printed'\nexit " + std::to_string(c.exit_status) + "\n",
                   true);
        const auto run = run_process("/bin/bash", {script("test-shards.sh"), binary, dir.path + "/logs"},
                                     plain_environment({"QUORVEX_TEST_SHARDS=1", "QUORVEX_TEST_SEED=7"}), 60s);
        EXPECT_EQ(run.exit_status == 0, c.passes) << run.out << run.err;
        EXPECT_NE(run.out.find(std::string("\n") + c.closing + "\n"), std::string::npos) << run.out;
    }
}

TEST(TestCommand, AFilterThatNamesNoTestOrNoShardsFailsTheRun) {
    TempDir dir;
    const auto filtered = run_process(
        "/bin/bash", {script("test-shards.sh"), own_binary(), dir.path + "/logs"},
        plain_environment({"QUORVEX_TEST_SHARDS=2", "QUORVEX_TEST_SEED=7", "GTEST_FILTER=NoSuchSuite.NoSuchTest"}),
        60s);
    EXPECT_NE(filtered.exit_status, 0) << filtered.out << filtered.err;
    EXPECT_NE(filtered.out.find("\n0 passed, 1 failed\n"), std::string::npos) << filtered.out;

    const auto no_shards = run_process("/bin/bash", {script("test-shards.sh"), own_binary(), dir.path + "/logs"},
                                       plain_environment({"QUORVEX_TEST_SHARDS=0"}), 60s);
    EXPECT_EQ(no_shards.exit_status, 2) << no_shards.out << no_shards.err;
}

TEST(TestCommand, TestOnlyFunctionsAreCalledFromTestsOnly) {
    TempDir dir;
    ::mkdir((dir.path + "/src").c_str(), 0755);
    ::mkdir((dir.path + "/tests").c_str(), 0755);
    write_file(dir.path + "/tests/a_test.cpp", "void t() { stop_x_for_tests(1); }\n");
    write_file(dir.path + "/src/a.cpp",
               "bool stop_x_for_tests(int limit) {\n"
               "    reset_y_for_tests();\n"
               "    return true;\n"
               "}\n"
               "void reset_y_for_tests() { delete z; }\n"
               "void serve() {\n"
               "    // stop_x_for_tests() is named here, not called\n"
               "    log(\"stop_x_for_tests()\");\n"
               "}\n");
    const auto clean = run_process("/bin/bash", {script("check-test-only.sh"), dir.path}, plain_environment({}), 60s);
    EXPECT_EQ(clean.exit_status, 0) << clean.out << clean.err;

    write_file(dir.path + "/src/b.cpp",
               "void serve() {\n"
               "    if (idle) stop_x_for_tests(1);\n"
               "}\n");
    const auto called = run_process("/bin/bash", {script("check-test-only.sh"), dir.path}, plain_environment({}), 60s);
    EXPECT_EQ(called.exit_status, 1) << called.out << called.err;
    EXPECT_NE(called.out.find("src/b.cpp:2: stop_x_for_tests is for tests only"), std::string::npos) << called.out;
    EXPECT_EQ(called.out.find("src/a.cpp"), std::string::npos) << called.out;
}

}  // namespace
}  // namespace quorvex::test
