// The process as a user meets it: the built binary, run with arguments and a
// chosen environment, judged by its exit status and its two output streams.
#include "support/process.hpp"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/redis_server.hpp"

namespace quorvex::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// For runs that end on their own: no time limit or stop condition is passed.
ProcessResult quorvex(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    return run_process(QUORVEX_BINARY, args, environment);
}

// 0x0200 from device 012345678901, serial 0x007E (escaped as 7D 02), no alarm,
// status 0, 22.596192 N 113.870075 E, time 25-01-15 10:30:00, no items.
constexpr const char* kLocationFrame =
    "7E0200001C012345678901007D0200000000000000000158CA6006C984FB000000000000250115103000BA7E";
// The exact text the decoder prints for kLocationFrame, newline included. `mac` is the device
// number 012345678901 read as a number, which drops its leading zero. `ts` is the frame's time
// taken at UTC+8 (the configuration's timezone default of 8), in milliseconds.
constexpr const char* kLocationSource =
    "PositionSource { pd: PositionData { mac: 12345678901, ts: 1736908200000, located_by: 0, reliability: 0, "
    "sos: 0, battery: 0, area: 0, fence: 0, latitude: 22.596192, longitude: 113.870075, height: NaN, speed: NaN, "
    "custom_data: [] }, moving: true, nops: None, hdop: None, restarted: false, rssi_beacons: None, vq_pds: None }\n";

// The server process: it waits for Redis before it goes on, so it gets one.
// It is stopped once it has written what the test waits for.
ProcessResult quorvex_server(const std::string& redis_uri, std::vector<std::string> environment,
                             const StopCondition& stop_when,
                             std::chrono::milliseconds time_limit = std::chrono::seconds(20)) {
    // Appended last, after the settings the test passes in.
    environment.push_back("QXD_REDIS_URI=" + redis_uri);
    return run_process(QUORVEX_BINARY, {}, environment, time_limit, stop_when);
}

// Stops once standard output holds `text` `count` times.
StopCondition once_written(std::string text, std::size_t count = 1) {
    // Counts occurrences that do not overlap, with each search resuming after the previous match:
    // "ab" in "abab" is seen 2 times.
    return [text = std::move(text), count](const std::string& out, const std::string&) {
        std::size_t seen = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++seen;
        // At least, so occurrences beyond `count` still stop the run.
        return seen >= count;
    };
}

// The log line that ends a start-up: the HTTP API serves.
constexpr const char* kServing = "HTTP Server listening on ";

// Reached what the test waited for (nothing failed before).
bool started(const ProcessResult& run) { return run.exit_status == 0 || run.stopped; }

std::string lower(std::string text) {
    // The cast to unsigned char keeps std::tolower away from negative values. The result shows
    // that lowercase hexadecimal input is accepted.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(Process, VersionPrintsNameAndVersionOnly) {
    for (const char* option : {"-V", "--version"}) {
        SCOPED_TRACE(option);
        const auto run = quorvex({option});
        EXPECT_EQ(run.exit_status, 0);
        // The whole of standard output: one line and nothing else.
        EXPECT_EQ(run.out, "quorvex 0.4.7\n");
        EXPECT_THAT(run.err, IsEmpty());
    }
}

TEST(Process, HelpListsTheOptions) {
    for (const char* option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        const auto run = quorvex({option});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_THAT(run.out, StartsWith("Quorvex\nUsage: quorvex [OPTIONS]\n"));
        EXPECT_THAT(run.out, HasSubstr("-p,--parse PARSE"));
        EXPECT_THAT(run.out, HasSubstr("parse hex string"));
        EXPECT_THAT(run.out, HasSubstr("-h,--help"));
        EXPECT_THAT(run.out, HasSubstr("-V,--version"));
        // Help ends the process before the configuration line would be printed.
        EXPECT_THAT(run.out, Not(HasSubstr("Env {")));
        EXPECT_THAT(run.err, IsEmpty());
    }
}

TEST(Process, UsageErrorsEndWithStatusTwoBeforeAnythingElse) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"serve"}, "serve"},
        {{"-p"}, "-p"},
        {{"-p", kLocationFrame, "-p", kLocationFrame}, "parse"},
        {{"-p", kLocationFrame, "extra"}, "extra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A malformed setting shows that the configuration is never reached.
        const auto run = quorvex(c.args, {"QXD_SMOOTH_DISTANCE=abc"});
        // Usage errors give status 2, go only to standard error with the usage text, and lack the
        // "Error: " prefix that failures with status 1 carry.
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_THAT(run.out, IsEmpty());
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_THAT(run.err, HasSubstr("Usage: quorvex [OPTIONS]"));
        EXPECT_THAT(run.err, Not(HasSubstr("Error: ")));
    }
}

// The short option, the long option, the long option with "=", lowercase hexadecimal, and settings
// that would fail to read or log at trace level all decode alike.
TEST(Process, DecodesALocationFrameWithoutReadingTheConfiguration) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> environment;
    } cases[] = {
        {{"-p", kLocationFrame}, {}},
        {{"--parse", lower(kLocationFrame)}, {}},
        {{std::string("--parse=") + kLocationFrame}, {}},
        {{"-p", kLocationFrame}, {"QXD_POSITION_CACHE_LIFETIME_S=abc", "SPDLOG_LEVEL=trace"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.environment));
        const auto run = quorvex(c.args, c.environment);
        EXPECT_EQ(run.exit_status, 0);
        // One line, no configuration line and, logging not being installed, no decoder log lines.
        EXPECT_EQ(run.out, kLocationSource);
        EXPECT_THAT(run.err, IsEmpty());
    }
}

// Each malformed hex string, missing frame or invalid frame gives status 1 and a one-line message
// after "Error: ".
TEST(Process, RejectedFrameIsAnErrorWithNothingOnStandardOutput) {
    const char* cases[] = {
        "7E0",                               // odd length
        "7E02000G",                          // not a hexadecimal digit
        "",                                  // no frame at all
        "7E0200001C012345678901007D02BB7E",  // check code wrong
        "7E0200000001234567890100018B7E",    // body shorter than its fixed part
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const auto run = quorvex({"-p", text});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_THAT(run.out, IsEmpty());
        EXPECT_THAT(run.err, StartsWith("Error: "));
        EXPECT_THAT(run.err, EndsWith("\n"));
        // The message holds more than the bare prefix and newline.
        EXPECT_GT(run.err.size(), std::string("Error: \n").size());
    }
}

TEST(Process, MalformedStrictSettingStopsTheStartUp) {
    // "10 m" is no number, and this setting fails the start-up before anything reaches standard
    // output.
    const auto run = quorvex({}, {"QXD_SMOOTH_DISTANCE=10 m"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(run.err, StartsWith("Error: "));
    EXPECT_THAT(run.err, EndsWith("\n"));
}

TEST(Process, CleanEnvironmentPrintsTheConfigurationLine) {
    RedisServer redis;
    const std::string uri = redis.url("/?protocol=resp3");
    // Only the HTTP line passes this filter: it tells that the start-up is through.
    const auto run = quorvex_server(uri, {"SPDLOG_LEVEL=quorvex::http=info", "NO_COLOR=1"}, once_written(kServing));
    // No QXD_HTTP_PORT is given, so the server serves on its default port, 7200.
    EXPECT_TRUE(started(run)) << run.exit_status << run.err;
    // The defaults, but for the Redis URI, every value as printed.
    const std::string before_uri =
        "Env { http_port: \"7200\", tcp_port: None, tcp_timeout_s: 20, udp_port: None, mqtt_uri: None, "
        "db_uri: \"\", redis_uri: \"";
    const std::string after_uri =
        "\", redis_db: \"quorvex\", position_cache_lifetime_s: 7200, smooth_distance: 10.0, smooth_max_time_s: 10, "
        "smooth_max_distance: 15.0, smooth_limit_distance: 50.0, agps_mqtt_uri: None, vq_rotate: None, "
        "vq_ratio: None, vq_reliabilities: None, sse_position: true, timezone: 8, nb_cmd_query_old: false, "
        "height_datum: false, rssi_settings: RssiBeaconSettings { conditions: [(2, -85), (1, -78)], "
        "reliability_thresholds: [-85, -78, -70], max_reliability: 3 }, "
        "map_center: Position2d { latitude: 22.596192358944826, longitude: 113.87007494845723 }, "
        "find_me: None, nops_reliabilities: None, nops_change_count: None, hdop_threshold: None, "
        "gnss_offset: Position2d { latitude: 0.0, longitude: 0.0 }, "
        "rssi_beacon_cache_lifetime_ms: 3000, enter_static_duration_ms: 5000 }\n";
    // The first line with its newline. Were there none, find would give npos, npos + 1 would wrap
    // to 0, and the line would be empty, which fails the comparison.
    const auto first_line = run.out.substr(0, run.out.find('\n') + 1);
    EXPECT_EQ(first_line, before_uri + uri + after_uri);
    EXPECT_THAT(run.out.substr(first_line.size()), HasSubstr(std::string(kServing) + "0.0.0.0:7200"));
    EXPECT_THAT(run.err, IsEmpty());
}

TEST(Process, ConfigurationLineIgnoresTheLogFilter) {
    RedisServer redis;
    const std::string http_port = std::to_string(free_loopback_port());
    // "off" silences the log, yet the configuration line still comes; the run stops at its
    // newline.
    const auto run = quorvex_server(redis.url("/?protocol=resp3"), {"SPDLOG_LEVEL=off", "QXD_HTTP_PORT=" + http_port},
                                    once_written("\n"));
    EXPECT_TRUE(started(run)) << run.exit_status << run.err;
    EXPECT_THAT(run.out, StartsWith("Env { http_port: \"" + http_port + "\", "));
}

TEST(Process, UnreadableLogDirectiveIsNotedAndSkipped) {
    RedisServer redis;
    const auto run = quorvex_server(
        redis.url("/?protocol=resp3"),
        {"SPDLOG_LEVEL=info,loud,quorvex::udp=chatty", "QXD_HTTP_PORT=" + std::to_string(free_loopback_port())},
        once_written(kServing));
    // Each directive it cannot read is named in quotes on standard error; the valid "info" is not
    // named.
    EXPECT_TRUE(started(run)) << run.exit_status << run.err;
    EXPECT_THAT(run.out, StartsWith("Env { "));
    EXPECT_THAT(run.err, HasSubstr("\"loud\""));
    EXPECT_THAT(run.err, HasSubstr("\"quorvex::udp=chatty\""));
    EXPECT_THAT(run.err, Not(HasSubstr("\"info\"")));
}

// The messages of the Redis start-up's lines, in order.
std::vector<std::string> redis_messages(const std::string& out) {
    // Each message is the text after " quorvex::redis: ", with the line's prefix dropped.
    std::vector<std::string> messages;
    std::istringstream lines(out);
    const std::string target = " quorvex::redis: ";
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(target);
        if (at != std::string::npos) messages.push_back(line.substr(at + target.size()));
    }
    return messages;
}

TEST(Process, WaitsForRedisAndThenSubscribes) {
    const std::uint16_t port = free_loopback_port();
    // The server comes up after the second retry line, and the run stops once subscribed.
    std::optional<RedisServer> redis;
    const auto waiting = once_written("Redis not ready, retry...", 2);
    const auto run = quorvex_server(
        "redis://127.0.0.1:" + std::to_string(port) + "/?protocol=resp3",
        {"SPDLOG_LEVEL=info", "NO_COLOR=1", "QXD_HTTP_PORT=" + std::to_string(free_loopback_port())},
        [&](const std::string& out, const std::string& err) {
            // `!redis` makes a single server. It starts on the port the binary is already
            // retrying, after the second retry line.
            if (!redis && waiting(out, err)) redis.emplace(RedisServerOptions::on_port(port));
            return out.find("Redis initialized") != std::string::npos;
        });
    EXPECT_TRUE(started(run)) << run.exit_status << run.err;

    const auto messages = redis_messages(run.out);
    // At least the first line, two retries and the last line.
    ASSERT_GE(messages.size(), 4u) << run.out;
    EXPECT_EQ(messages.front(), "Initializing Redis...");
    EXPECT_EQ(messages.back(), "Redis initialized");
    // Between them: the retry lines, and the cause of the wait said once, not once per retry.
    const std::vector<std::string> between(messages.begin() + 1, messages.end() - 1);
    const auto retries = std::count(between.begin(), between.end(), "Redis not ready, retry...");
    EXPECT_GE(retries, 2);
    const auto cause = std::count_if(between.begin(), between.end(), [](const std::string& m) {
        // The refused connection is reported once, however many retries follow it.
        return m.starts_with("Cannot connect to Redis at 127.0.0.1:") && m.ends_with(": Connection refused; retrying");
    });
    EXPECT_EQ(cause, 1) << run.out;
    // Any other line in between must be the notice of a connection made.
    for (const auto& m : between) {
        if (m == "Redis not ready, retry..." || m.starts_with("Cannot connect to Redis at ")) continue;
        EXPECT_THAT(m, StartsWith("Connected to Redis at 127.0.0.1:")) << "an unexpected line";
    }
}

TEST(Process, SubscribingConnectionThatCannotBeMadeEndsTheStartUp) {
    RedisServer redis;
    // RESP2 can carry no subscription messages.
    const auto run = quorvex_server(redis.url("/?protocol=resp2"), {}, once_written(kServing));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.err, StartsWith("Error: "));
    EXPECT_THAT(run.err, EndsWith("\n"));
}

// Every form in which a URI of the configuration carries a password, with a
// marker as the password: the marker never reaches standard output (the
// configuration line and the log at trace level) nor standard error.
TEST(Process, NoPasswordIsEverPrinted) {
    // A free loopback port that nothing listens on, so connections to it are refused.
    const std::string closed = "127.0.0.1:" + std::to_string(free_loopback_port());
    const std::string no_redis = "QXD_REDIS_URI=redis://" + closed + "/?protocol=resp3";
    // A socket path that does not exist; the port number only makes the name distinct.
    const std::string socket = "/tmp/quorvex-no-such-" + std::to_string(free_loopback_port()) + ".sock";
    // The cases cover user and password, an empty user, two comma-separated URIs, a password as a
    // query key (p%61ss is "pass" percent-encoded), and passwords holding "/", "#" or ",". For
    // ClickHouse, redirect MQTT and both MQTT settings, a closed Redis is given as well.
    const std::vector<std::vector<std::string>> cases = {
        {"QXD_REDIS_URI=redis://user:pw0marker@" + closed + "/?protocol=resp3"},
        {"QXD_REDIS_URI=redis://:pw0marker@" + closed + ",redis://u:pw0marker@" + closed},
        {"QXD_REDIS_URI=redis+unix://" + socket + "?pass=pw0marker&protocol=resp3"},
        {"QXD_REDIS_URI=unix://" + socket + "?p%61ss=pw0marker&protocol=resp3"},
        {"QXD_REDIS_URI=redis://u:pw0marker/pw0marker@" + closed},
        {"QXD_REDIS_URI=redis://u:pw0marker#pw0marker@" + closed},
        {"QXD_REDIS_URI=redis://u:pw0marker,pw0marker@" + closed},
        {no_redis, "QXD_DB_URI=clickhouse://default:pw0marker@" + closed + "/hist"},
        {no_redis, "QXD_DB_URI=clickhouse://" + closed + "/hist?password=pw0marker&user=u"},
        {no_redis, "QXD_DB_URI=clickhouse://" + closed + "/hist?p%61ssword=pw0marker"},
        {no_redis, "QXD_DB_URI=redirect+mqtt://u:pw0marker@" + closed + "/?topic=t&client_id=c"},
        {no_redis, "QXD_MQTT_URI=mqtt://gw:pw0marker@" + closed + "/?client_id=qx",
         "QXD_AGPS_MQTT_URI=mqtt://a:pw0marker@" + closed + "/?client_id=qa"},
    };
    for (auto environment : cases) {
        SCOPED_TRACE(testing::PrintToString(environment));
        const std::string http_port = "QXD_HTTP_PORT=" + std::to_string(free_loopback_port());
        environment.insert(environment.end(), {"SPDLOG_LEVEL=trace", "NO_COLOR=1", http_port});
        // Past the printing of every URI: the wait for Redis or ClickHouse, or the end of a failed start-up.
        const auto run = run_process(QUORVEX_BINARY, {}, environment, std::chrono::seconds(20),
                                     [](const std::string& out, const std::string&) {
                                         // Either line comes after every URI has been printed.
                                         return out.find("Redis not ready, retry...") != std::string::npos ||
                                                out.find("Waiting for ClickHouse to be ready") != std::string::npos;
                                     });
        // A start-up that fails ends with status 1, which still counts here.
        EXPECT_TRUE(run.stopped || run.exit_status == 1) << run.out << run.err;
        EXPECT_THAT(run.out, StartsWith("Env { "));
        // A "***" mask must appear in the output.
        EXPECT_THAT(run.out, HasSubstr("***"));
        EXPECT_THAT(run.out, Not(HasSubstr("pw0marker")));
        EXPECT_THAT(run.err, Not(HasSubstr("pw0marker")));
    }
}

TEST(Process, ClickHouseNamesThatAreNoIdentifiersStopTheStartUp) {
    const std::string closed = "127.0.0.1:" + std::to_string(free_loopback_port());
    const struct {
        std::string db_uri;
        const char* message;
    } cases[] = {
        {"clickhouse://" + closed + "/hist;DROP", "database name \"hist;DROP\" is not an identifier"},
        {"clickhouse://" + closed + "/hist?cluster=c;x", "cluster name \"c;x\" is not an identifier"},
        {"clickhouse://" + closed + "/hist?ttl=1%20DAY;x", "ttl \"1 DAY;x\" is not a number of days"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db_uri);
        // No stop condition: the checks end the process with status 1 before any connection is
        // made.
        const auto run = run_process(QUORVEX_BINARY, {}, {"QXD_DB_URI=" + c.db_uri, "QXD_REDIS_URI=redis://" + closed});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_THAT(run.err, StartsWith("Error: invalid ClickHouse URL: "));
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace quorvex::test
