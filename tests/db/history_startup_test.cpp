// The history step of the start-up, seen from outside: the built binary with
// a database URI, a ClickHouse server that comes late, and one whose URL does
// not parse.
#include <atomic>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/clickhouse_gateway.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"
#include "support/test_thread.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::ptrdiff_t first_line_with(const std::vector<std::string>& lines, std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::vector<std::string> environment(const std::string& db_uri, const char* filter) {
    // Later steps wait for a Redis that is not there: the start-up never gets past them here.
    std::vector<std::string> env = {"QXD_DB_URI=" + db_uri, "NO_COLOR=1",
                                    "QXD_REDIS_URI=redis://127.0.0.1:" + std::to_string(free_loopback_port())};
    if (filter) env.push_back(std::string("SPDLOG_LEVEL=") + filter);
    return env;
}

TEST(HistoryStartup, WaitsForClickHouseThenCreatesTheSchemaBeforeAnythingElse) {
    ClickHouseGateway gateway;
    gateway.stop();
    const std::string uri = "clickhouse://127.0.0.1:" + std::to_string(gateway.port()) + "/hist?itv=100";
    ProcessResult run;
    // ClickHouse comes only once the server has said it waits: a slow start
    // (a sanitized build, a busy machine) must not find it already there.
    std::atomic<bool> waited = false;
    auto watch = [&](const std::string& out, const std::string&) {
        if (out.find("Waiting for ClickHouse to be ready") != std::string::npos) waited = true;
        // Past this nothing more is asked of the start-up, which then waits for an absent Redis.
        return out.find("ClickHouse initialized successfully") != std::string::npos;
    };
    TestThread quorvex(
        [&] { run = run_process(QUORVEX_BINARY, {}, environment(uri, "quorvex::db=debug"), 30s, watch); });
    EXPECT_TRUE(wait_until([&] { return waited.load(); }, 10s)) << "the server never said it waits";
    gateway.start();  // from the test's own thread: the gateway must outlive this thread's helpers
    quorvex.join();

    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_THAT(lines[0], StartsWith("Env {"));
    const auto connecting =
        first_line_with(lines, "Connecting to ClickHouse at http://127.0.0.1:" + std::to_string(gateway.port()) +
                                   "/ with cluster None and db hist");
    const auto waiting = first_line_with(lines, "Waiting for ClickHouse to be ready: connect 127.0.0.1:");
    const auto created = first_line_with(lines, "Executing: -- 创建数据库（可选）");
    const auto initialized = first_line_with(lines, "ClickHouse initialized successfully");
    EXPECT_EQ(connecting, 1) << run.out;
    EXPECT_GT(waiting, connecting) << run.out;
    EXPECT_GT(created, waiting) << run.out;
    EXPECT_GT(initialized, created) << run.out;
    const auto redis = first_line_with(lines, "quorvex::redis");
    if (redis >= 0) {
        EXPECT_GT(redis, initialized) << run.out;
    }
    EXPECT_EQ(gateway.query("SELECT count() FROM system.tables WHERE database = 'hist'"), "3\n");
}

TEST(HistoryStartup, AnUnansweringClickHouseHoldsTheStartSilently) {
    const std::string uri = "clickhouse://127.0.0.1:" + std::to_string(free_loopback_port()) + "/hist";
    // Long enough for a sanitized build on a busy machine to print its first
    // line (over 3 s when idle); the start is held all the while.
    const auto run = run_process(QUORVEX_BINARY, {}, environment(uri, nullptr), 10s);
    EXPECT_TRUE(run.timed_out);
    // Only the configuration line: the waiting is logged at debug level.
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_THAT(lines[0], StartsWith("Env {"));
    EXPECT_EQ(run.err, "");
}

TEST(HistoryStartup, AClickHouseUrlThatDoesNotParseEndsTheProcess) {
    const auto run = run_process(QUORVEX_BINARY, {}, environment("clickhouse://:8123/hist", nullptr), 10s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "Error: invalid ClickHouse URL: empty host\n");
    EXPECT_THAT(run.out, StartsWith("Env {"));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Connecting")));
}

}  // namespace
}  // namespace quorvex::test
