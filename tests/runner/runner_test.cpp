// The test command's own guards: a part that a test leaves running fails that
// test by name; a shard is counted from GoogleTest's report of it, never from
// what its tests print, and one that ran fewer tests than it planned fails the
// run, as does a run in which no test ran at all; its settings and its log
// folder are checked before anything runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mqtt/gateway_link.hpp"
#include "support/async_run.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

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

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Run by the first test below in a process of its own, never in the suite
// (disabled, and skipped unless that test started them: one of them fails on
// purpose): the first leaves the gateway link locked past its end, the second
// lets it go.
constexpr char kChildMark[] = "QUORVEX_TEST_GIVE_BACK_CHILD";

std::optional<mqtt::GatewayClientLock>& left_held() {
    static std::optional<mqtt::GatewayClientLock> held;
    return held;
}

TEST(GiveBackChild, DISABLED_LeavesTheGatewayLinkLocked) {
    if (std::getenv(kChildMark) == nullptr) GTEST_SKIP() << "run by TestRunner.APartLeftRunning… only";
    left_held().emplace(run_async(mqtt::lock_gateway_mqtt_client()));
}

TEST(GiveBackChild, DISABLED_UnlocksTheGatewayLink) {
    if (std::getenv(kChildMark) == nullptr) GTEST_SKIP() << "run by TestRunner.APartLeftRunning… only";
    left_held().reset();
    // Free again: nothing else holds it.
    auto lock = run_async(mqtt::lock_gateway_mqtt_client(), 10s);
    lock.unlock();
}

TEST(TestRunner, APartLeftRunningFailsTheTestThatLeftItByNameAndNoOther) {
    const auto run = run_process(
        own_executable(), {"--gtest_filter=GiveBackChild.*", "--gtest_also_run_disabled_tests", "--gtest_color=no"},
        plain_environment({"QUORVEX_TEST_GIVE_BACK_LIMIT_MS=200", std::string(kChildMark) + "=1"}), 60s);
    ASSERT_FALSE(run.timed_out) << child_output(run.out) << child_output(run.err);
    EXPECT_EQ(run.exit_status, 1) << child_output(run.out) << child_output(run.err);
    EXPECT_NE(run.out.find("the gateway link (a lock on it still held) did not end within 200 ms of the test's end"),
              std::string::npos)
        << child_output(run.out);
    EXPECT_NE(run.out.find("[  FAILED  ] GiveBackChild.DISABLED_LeavesTheGatewayLinkLocked ("), std::string::npos)
        << child_output(run.out);
    EXPECT_NE(run.out.find("[       OK ] GiveBackChild.DISABLED_UnlocksTheGatewayLink ("), std::string::npos)
        << child_output(run.out);
    EXPECT_NE(run.out.find("1 FAILED TEST"), std::string::npos) << child_output(run.out);
}

// Anyone may run the disabled tests too: the children then hold nothing and fail nothing.
TEST(TestRunner, TheChildTestsSkipWhenTheirParentDidNotStartThem) {
    const auto run = run_process(
        own_executable(), {"--gtest_filter=GiveBackChild.*", "--gtest_also_run_disabled_tests", "--gtest_color=no"},
        plain_environment({"QUORVEX_TEST_GIVE_BACK_LIMIT_MS=200"}), 60s);
    ASSERT_FALSE(run.timed_out) << child_output(run.out) << child_output(run.err);
    EXPECT_EQ(run.exit_status, 0) << child_output(run.out) << child_output(run.err);
    EXPECT_NE(run.out.find("[  SKIPPED ] 2 tests"), std::string::npos) << child_output(run.out);
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << child_output(run.out);
}

// One test's verdict in GoogleTest's report.
struct Verdict {
    const char* name;    // in suite A
    const char* result;  // COMPLETED or SKIPPED
    bool failed = false;
};

// A report laid out as GoogleTest 1.12 writes it (--gtest_output=json): one
// key a line, a test's keys indented by ten blanks, every text escaped.
std::string report_of(const std::vector<Verdict>& verdicts) {
    std::string out = "{\n  \"tests\": " + std::to_string(verdicts.size()) + ",\n  \"name\": \"AllTests\",\n" +
                      "  \"testsuites\": [\n";
    if (!verdicts.empty()) {
        out += "    {\n      \"name\": \"A\",\n      \"testsuite\": [\n";
        for (std::size_t i = 0; i < verdicts.size(); ++i) {
            const auto& v = verdicts[i];
            out += std::string("        {\n          \"name\": \"") + v.name + "\",\n" +
                   "          \"file\": \"x.cpp\",\n          \"line\": 1,\n          \"status\": \"RUN\",\n" +
                   "          \"result\": \"" + v.result + "\",\n          \"time\": \"0s\",\n" +
                   "          \"classname\": \"A\"";
            if (v.failed) {
                // A message may quote a test's output, verdict lines and all.
                out += ",\n          \"failures\": [\n            {\n"
                       "              \"failure\": \"x.cpp:1\\n[       OK ] A.Quoted (1 ms)\",\n"
                       "              \"type\": \"\"\n            }\n          ]";
            }
            out += i + 1 < verdicts.size() ? "\n        },\n" : "\n        }\n";
        }
        out += "      ]\n    }\n";
    }
    return out + "  ]\n}\n";
}

// A stand-in test binary in `dir`: prints the file "printed", copies the file
// "report" (when given) where --gtest_output asks, and exits with `status`.
void write_stand_in(const std::string& dir, const std::string& printed, const std::optional<std::string>& report,
                    int status) {
    write_file(dir + "/printed", printed);
    std::string text = "#!/bin/sh\ncat '" + dir + "/printed'\n";
    if (report) {
        write_file(dir + "/report", *report);
        text += "for a in \"$@\"; do\n"
                "    case \"$a\" in\n"
                "    --gtest_output=json:*) cp '" + dir + "/report' \"${a#--gtest_output=json:}\";;\n"
                "    esac\n"
                "done\n";
    }
    write_file(dir + "/stand-in", text + "exit " + std::to_string(status) + "\n", true);
}

// What a test binary printed and reported (none: it left no report), and how it exited.
struct ShardCase {
    const char* what;
    std::string printed;
    std::optional<std::string> report;
    int exit_status;
    bool passes;
    const char* closing;
};

constexpr char kRunning2[] = "[==========] Running 2 tests from 1 test suite.\n";
constexpr char kFirstOk[] = "[ RUN      ] A.First\n[       OK ] A.First (1 ms)\n";
constexpr char kSecondOk[] = "[ RUN      ] A.Second\n[       OK ] A.Second (1 ms)\n";
constexpr char kSecondFailed[] = "[ RUN      ] A.Second\nx.cpp:1: Failure\n[  FAILED  ] A.Second (1 ms)\n";
constexpr char kRan2[] = "[==========] 2 tests from 1 test suite ran. (2 ms total)\n";
// What a test prints when the child run it checks went wrong: the child's own verdicts and summary.
constexpr char kChildOutput[] =
    "[==========] Running 2 tests from 1 test suite.\n[ RUN      ] C.One\n[       OK ] C.One (1 ms)\n"
    "[ RUN      ] C.Two\n[  FAILED  ] C.Two (1 ms)\n[==========] 2 tests from 1 test suite ran. (2 ms total)\n";

TEST(TestCommand, AShardThatRanFewerTestsThanItPlannedOrARunOfNoneFails) {
    const std::string complete = std::string(kRunning2) + kFirstOk + kSecondOk + kRan2;
    const std::string failed = std::string(kRunning2) + kFirstOk + kSecondFailed + kRan2;
    const std::string child_then_pass = std::string(kRunning2) + kFirstOk + "[ RUN      ] A.Second\n" +
                                        kChildOutput + "[       OK ] A.Second (1 ms)\n" + kRan2;
    const std::string child_then_death = std::string(kRunning2) + "[ RUN      ] A.First\n" + kChildOutput;
    const std::string none =
        "[==========] Running 0 tests from 0 test suites.\n"
        "[==========] 0 tests from 0 test suites ran. (0 ms total)\n";
    const std::string both_passed = report_of({{"First", "COMPLETED"}, {"Second", "COMPLETED"}});
    const std::vector<ShardCase> cases = {
        {"all passed", complete, both_passed, 0, true, "2 passed, 0 failed"},
        {"one failed", failed, report_of({{"First", "COMPLETED"}, {"Second", "COMPLETED", true}}), 1, false,
         "1 passed, 1 failed"},
        {"a test printed a child's failed verdict and passed", child_then_pass, both_passed, 0, true,
         "2 passed, 0 failed"},
        {"a test printed a child's verdicts and summary, then the shard died with status 0", child_then_death,
         std::nullopt, 0, false, "0 passed, 2 failed"},
        {"a report cut short", complete, both_passed.substr(0, both_passed.size() / 2), 0, false,
         "0 passed, 2 failed"},
        {"a report of fewer tests than planned", complete, report_of({{"First", "COMPLETED"}}), 0, false,
         "1 passed, 1 failed"},
        {"every test skipped", complete, report_of({{"First", "SKIPPED"}, {"Second", "SKIPPED"}}), 0, false,
         "0 passed, 1 failed, 2 skipped"},
        {"no test ran", none, report_of({}), 0, false, "0 passed, 1 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_stand_in(dir.path, c.printed, c.report, c.exit_status);
        const auto run = run_process("/bin/bash",
                                     {script("test-shards.sh"), dir.path + "/stand-in", dir.path + "/logs"},
                                     plain_environment({"QUORVEX_TEST_SHARDS=1", "QUORVEX_TEST_SEED=7"}), 60s);
        EXPECT_EQ(run.exit_status == 0, c.passes) << child_output(run.out) << child_output(run.err);
        EXPECT_NE(run.out.find(std::string("\n") + c.closing + "\n"), std::string::npos) << child_output(run.out);
    }
}

// How many tests this binary holds in `suite`, disabled ones included (the
// variables test below names a suite of quick pure tests with none disabled).
int tests_of_suite(const char* suite) {
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* s = unit->GetTestSuite(i);
        if (std::string(s->name()) == suite) return s->total_test_count();
    }
    return 0;
}

// GoogleTest's own variables cannot change what a shard runs or how it is counted.
TEST(TestCommand, GoogleTestsVariablesDoNotBendTheCounts) {
    TempDir dir;
    const int count = tests_of_suite("GatewayMqttOptions");
    ASSERT_GT(count, 0);
    const auto run = run_process("/bin/bash", {script("test-shards.sh"), own_executable(), dir.path + "/logs"},
                                 plain_environment({"QUORVEX_TEST_SHARDS=2", "QUORVEX_TEST_SEED=7",
                                                    "GTEST_FILTER=GatewayMqttOptions.*", "GTEST_REPEAT=3",
                                                    "GTEST_BRIEF=1", "GTEST_PRINT_TIME=0",
                                                    "GTEST_OUTPUT=xml:" + dir.path + "/elsewhere.xml"}),
                                 120s);
    EXPECT_EQ(run.exit_status, 0) << child_output(run.out) << child_output(run.err);
    EXPECT_NE(run.out.find(fmt::format("\n{} passed, 0 failed\n", count)), std::string::npos) << child_output(run.out);
}

// The log folder is the script's own: it refuses one that holds anything else
// (`test-shards.sh <binary> .` must not wipe the working folder), and in its
// own it replaces only the files it writes.
TEST(TestCommand, TheLogFolderMustBeEmptyOrItsOwnAndOnlyItsFilesAreReplaced) {
    TempDir dir;
    write_stand_in(dir.path, std::string(kRunning2) + kFirstOk + kSecondOk + kRan2,
                   report_of({{"First", "COMPLETED"}, {"Second", "COMPLETED"}}), 0);
    const auto run_in = [&](const std::string& logs) {
        return run_process("/bin/bash", {script("test-shards.sh"), dir.path + "/stand-in", logs},
                           plain_environment({"QUORVEX_TEST_SHARDS=1", "QUORVEX_TEST_SEED=7"}), 60s);
    };
    const auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };

    const std::string work = dir.path + "/work";
    ::mkdir(work.c_str(), 0755);
    write_file(work + "/notes.txt", "mine");
    const auto refused = run_in(work);
    EXPECT_EQ(refused.exit_status, 2) << child_output(refused.out) << child_output(refused.err);
    EXPECT_NE(refused.err.find("notes.txt"), std::string::npos) << child_output(refused.err);
    EXPECT_TRUE(exists(work + "/notes.txt"));
    EXPECT_FALSE(exists(work + "/shard-0.log"));

    const std::string logs = dir.path + "/logs";
    const auto first = run_in(logs);
    ASSERT_EQ(first.exit_status, 0) << child_output(first.out) << child_output(first.err);
    // A test's own file in the folder, and a stale log of a run with more shards.
    write_file(logs + "/left-by-a-test", "x");
    write_file(logs + "/shard-5.log", "stale");
    const auto again = run_in(logs);
    EXPECT_EQ(again.exit_status, 0) << child_output(again.out) << child_output(again.err);
    EXPECT_TRUE(exists(logs + "/left-by-a-test"));
    EXPECT_FALSE(exists(logs + "/shard-5.log"));
    EXPECT_TRUE(exists(logs + "/shard-0.json"));

    // A link in place of a shard's file, in its own folder or in a new one, is
    // refused: the shard would write wherever it points.
    const std::string elsewhere = dir.path + "/elsewhere.txt";
    write_file(elsewhere, "kept");
    const std::string fresh = dir.path + "/fresh";
    ::mkdir(fresh.c_str(), 0755);
    for (const std::string& folder : {logs, fresh}) {
        SCOPED_TRACE(folder);
        ::unlink((folder + "/shard-0.log").c_str());
        ASSERT_EQ(::symlink(elsewhere.c_str(), (folder + "/shard-0.log").c_str()), 0);
        const auto linked = run_in(folder);
        EXPECT_EQ(linked.exit_status, 2) << child_output(linked.out) << child_output(linked.err);
        EXPECT_NE(linked.err.find("shard-0.log, which is not a regular file"), std::string::npos)
            << child_output(linked.err);
        EXPECT_EQ(read_file(elsewhere), "kept");
    }
}

// The excerpt of a failed test runs from its start to its own verdict, which
// for a parameterized test names the parameter before the time.
TEST(TestCommand, AFailedTestsExcerptEndsAtItsVerdict) {
    TempDir dir;
    write_stand_in(dir.path,
                   "[==========] Running 2 tests from 1 test suite.\n"
                   "[ RUN      ] A.Second/0\nx.cpp:1: Failure\n"
                   "[  FAILED  ] A.Second/0, where GetParam() = 1 (1 ms)\n"
                   "[ RUN      ] A.Third\nprinted by the next test\n[       OK ] A.Third (1 ms)\n" +
                       std::string(kRan2),
                   report_of({{"Second/0", "COMPLETED", true}, {"Third", "COMPLETED"}}), 1);
    const auto run = run_process("/bin/bash", {script("test-shards.sh"), dir.path + "/stand-in", dir.path + "/logs"},
                                 plain_environment({"QUORVEX_TEST_SHARDS=1", "QUORVEX_TEST_SEED=7"}), 60s);
    EXPECT_EQ(run.exit_status, 1) << child_output(run.out) << child_output(run.err);
    EXPECT_NE(run.out.find("x.cpp:1: Failure\n[  FAILED  ] A.Second/0, where GetParam() = 1 (1 ms)\n"),
              std::string::npos)
        << child_output(run.out);
    EXPECT_EQ(run.out.find("printed by the next test"), std::string::npos) << child_output(run.out);
    EXPECT_NE(run.out.find("\n1 passed, 1 failed\n"), std::string::npos) << child_output(run.out);
}

TEST(TestCommand, AFilterThatNamesNoTestOrNoShardsFailsTheRun) {
    TempDir dir;
    const auto filtered = run_process(
        "/bin/bash", {script("test-shards.sh"), own_executable(), dir.path + "/logs"},
        plain_environment({"QUORVEX_TEST_SHARDS=2", "QUORVEX_TEST_SEED=7", "GTEST_FILTER=NoSuchSuite.NoSuchTest"}),
        60s);
    EXPECT_NE(filtered.exit_status, 0) << child_output(filtered.out) << child_output(filtered.err);
    EXPECT_NE(filtered.out.find("\n0 passed, 1 failed\n"), std::string::npos) << child_output(filtered.out);

    const auto no_shards = run_process("/bin/bash", {script("test-shards.sh"), own_executable(), dir.path + "/logs"},
                                       plain_environment({"QUORVEX_TEST_SHARDS=0"}), 60s);
    EXPECT_EQ(no_shards.exit_status, 2) << child_output(no_shards.out) << child_output(no_shards.err);
}

// A setting that does not read stops the run, said by name, before any test runs.
TEST(TestCommand, ASettingThatDoesNotReadStopsTheRun) {
    TempDir dir;
    for (const char* setting :
         {"QUORVEX_TEST_SEED=0", "QUORVEX_TEST_SEED=100000", "QUORVEX_TEST_SHARD_LIMIT=soon",
          "QUORVEX_TEST_GIVE_BACK_LIMIT_MS=10s", "QUORVEX_TEST_GIVE_BACK_LIMIT_MS=",
          "QUORVEX_TEST_GIVE_BACK_LIMIT_MS=86400001", "QUORVEX_TEST_GIVE_BACK_LIMIT_MS=99999999999999999999"}) {
        SCOPED_TRACE(setting);
        const auto run = run_process("/bin/bash", {script("test-shards.sh"), own_executable(), dir.path + "/logs"},
                                     plain_environment({"QUORVEX_TEST_SHARDS=1", setting}), 60s);
        EXPECT_EQ(run.exit_status, 2) << child_output(run.out) << child_output(run.err);
        const std::string name(setting, std::string_view(setting).find('='));
        EXPECT_NE(run.err.find(name), std::string::npos) << child_output(run.err);
        EXPECT_EQ(run.out.find("Running the tests"), std::string::npos) << child_output(run.out);
    }
    // The binary itself, run without the script, takes the same range.
    for (const std::string limit : {"ten", "86400001", "99999999999999999999"}) {
        SCOPED_TRACE(limit);
        const auto direct = run_process(own_executable(), {"--gtest_filter=GatewayMqttOptions.*"},
                                        plain_environment({"QUORVEX_TEST_GIVE_BACK_LIMIT_MS=" + limit}), 60s);
        EXPECT_EQ(direct.exit_status, 2) << child_output(direct.out) << child_output(direct.err);
        EXPECT_NE(direct.err.find("QUORVEX_TEST_GIVE_BACK_LIMIT_MS=" + limit +
                                  ": the limit is a whole number of milliseconds from 0 to 86400000"),
                  std::string::npos)
            << child_output(direct.err);
        EXPECT_EQ(direct.out.find("[ RUN      ]"), std::string::npos) << child_output(direct.out);
    }
    // The longest limit reads in both.
    const auto longest = run_process("/bin/bash", {script("test-shards.sh"), own_executable(), dir.path + "/logs"},
                                     plain_environment({"QUORVEX_TEST_SHARDS=1", "QUORVEX_TEST_SEED=7",
                                                        "GTEST_FILTER=GatewayMqttOptions.*",
                                                        "QUORVEX_TEST_GIVE_BACK_LIMIT_MS=086400000"}),
                                     60s);
    EXPECT_EQ(longest.exit_status, 0) << child_output(longest.out) << child_output(longest.err);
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
    ::unlink((dir.path + "/src/b.cpp").c_str());

    // Calls on a line that starts at its first column: an initializer and an unformatted statement.
    write_file(dir.path + "/src/c.cpp",
               "const bool planted = reset_y_for_tests();\n"
               "void serve() {\n"
               "stop_x_for_tests(1);\n"
               "}\n");
    // Given with a trailing slash, the root still leaves tests/ out.
    const auto column_0 =
        run_process("/bin/bash", {script("check-test-only.sh"), dir.path + "/"}, plain_environment({}), 60s);
    EXPECT_EQ(column_0.exit_status, 1) << column_0.out << column_0.err;
    EXPECT_NE(column_0.out.find("src/c.cpp:1: reset_y_for_tests is for tests only"), std::string::npos)
        << column_0.out;
    EXPECT_NE(column_0.out.find("src/c.cpp:3: stop_x_for_tests is for tests only"), std::string::npos)
        << column_0.out;
    EXPECT_EQ(column_0.out.find("tests/a_test.cpp"), std::string::npos) << column_0.out;
    EXPECT_EQ(column_0.out.find("src/a.cpp"), std::string::npos) << column_0.out;
    ::unlink((dir.path + "/src/c.cpp").c_str());

    // A line at the first column spares only the name it declares, and only
    // where a type stands before it; its parameter list counts as calls, also
    // where it wraps onto the lines below; a body is spared only when it belongs
    // to a _for_tests function.
    struct Row {
        const char* text;
        const char* flagged;  // "line: name", the one use reported, or nullptr when the tree passes
    };
    const std::vector<Row> rows = {
        {"ptr->stop_x_for_tests(1);\n", "1: stop_x_for_tests"},
        {"obj.stop_x_for_tests();\n", "1: stop_x_for_tests"},
        {"const bool y_for_tests(x_for_tests());\n", "1: x_for_tests"},
        {"void a_for_tests(); b_for_tests();\n", "1: b_for_tests"},
        {"int v = 0; stop_x_for_tests();\n", "1: stop_x_for_tests"},
        {"bool x_for_tests(int n = count_for_tests());\n", "1: count_for_tests"},
        {"a > stop_x_for_tests(1);\n", "1: stop_x_for_tests"},
        {"a & stop_x_for_tests(1);\n", "1: stop_x_for_tests"},
        {"a && stop_x_for_tests(1);\n", "1: stop_x_for_tests"},
        {"a * stop_x_for_tests(1);\n", "1: stop_x_for_tests"},
        {"a & *stop_x_for_tests(1);\n", "1: stop_x_for_tests"},
        {"void serve() { stop_x_for_tests(1); }\n", "1: stop_x_for_tests"},
        {"void serve() {\nreturn\nstop_x_for_tests(1);\n}\n", "3: stop_x_for_tests"},
        {"void configure(int a,\n               int b = reset_y_for_tests());\n", "2: reset_y_for_tests"},
        {"bool stop_x_for_tests(int a,\n"
         "                      int b = count_for_tests()) {\n    reset_y_for_tests();\n}\n",
         "2: count_for_tests"},
        {"[[nodiscard]] bool x_for_tests();\n", nullptr},
        {"template <class T> void x_for_tests(T);\n", nullptr},
        {"std::function<void()> x_for_tests();\n", nullptr},
        {"decltype(auto) x_for_tests();\n", nullptr},
        {"Foo&& x_for_tests();\n", nullptr},
        {"Foo *x_for_tests();\n", nullptr},
        {"Foo &x_for_tests();\n", nullptr},
        {"const std::vector<T> &Foo<T>::x_for_tests() const;\n", nullptr},
        {"std::vector<std::string>\ngive_back_x_for_tests(std::chrono::milliseconds limit);\n", nullptr},
        {"static bool x_for_tests();\ninline void y_for_tests() {}\nbool Foo::z_for_tests() {\n    x_for_tests();\n}\n",
         nullptr},
        {"template <class T>\nbool Foo<T>::x_for_tests() {\n    y_for_tests();\n}\n", nullptr},
        {"void reset_y_for_tests() { stop_x_for_tests(1); }\n", nullptr},
        {"void reset_y_for_tests(int a,\n                       int b) { stop_x_for_tests(1); }\n", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        write_file(dir.path + "/src/d.cpp", row.text);
        const auto run = run_process("/bin/bash", {script("check-test-only.sh"), dir.path}, plain_environment({}), 60s);
        if (row.flagged == nullptr) {
            EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
            continue;
        }
        EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(std::string("src/d.cpp:") + row.flagged + " is for tests only"), std::string::npos)
            << run.out;
        // The declarator beside the call stays spared: one use, one report.
        const std::string_view report = " is for tests only";
        std::size_t reports = 0;
        for (auto at = run.out.find(report); at != std::string::npos; at = run.out.find(report, at + 1)) ++reports;
        EXPECT_EQ(reports, 1u) << run.out;
    }
}

}  // namespace
}  // namespace quorvex::test
