// The process as a user meets it: the built binary, run with arguments and a
// chosen environment, judged by its exit status and its two output streams.
#include "support/process.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvex::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

ProcessResult quorvex(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    return run_process(QUORVEX_BINARY, args, environment);
}

// 0x0200 from device 012345678901, serial 0x007E (escaped as 7D 02), no alarm,
// status 0, 22.596192 N 113.870075 E, time 25-01-15 10:30:00, no items.
constexpr const char* kLocationFrame =
    "7E0200001C012345678901007D0200000000000000000158CA6006C984FB000000000000250115103000BA7E";
constexpr const char* kLocationSource =
    "PositionSource { pd: PositionData { mac: 12345678901, ts: 1736908200000, located_by: 0, reliability: 0, "
    "sos: 0, battery: 0, area: 0, fence: 0, latitude: 22.596192, longitude: 113.870075, height: NaN, speed: NaN, "
    "custom_data: [] }, moving: true, nops: None, hdop: None, restarted: false, rssi_beacons: None, vq_pds: None }\n";

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(Process, VersionPrintsNameAndVersionOnly) {
    for (const char* option : {"-V", "--version"}) {
        SCOPED_TRACE(option);
        const auto run = quorvex({option});
        EXPECT_EQ(run.exit_status, 0);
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
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_THAT(run.out, IsEmpty());
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_THAT(run.err, HasSubstr("Usage: quorvex [OPTIONS]"));
        EXPECT_THAT(run.err, Not(HasSubstr("Error: ")));
    }
}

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
        EXPECT_GT(run.err.size(), std::string("Error: \n").size());
    }
}

TEST(Process, MalformedStrictSettingStopsTheStartUp) {
    const auto run = quorvex({}, {"QXD_SMOOTH_DISTANCE=10 m"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(run.err, StartsWith("Error: "));
    EXPECT_THAT(run.err, EndsWith("\n"));
}

TEST(Process, CleanEnvironmentPrintsTheConfigurationLine) {
    const auto run = quorvex({});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_THAT(run.out, StartsWith("Env { http_port: \"7200\", tcp_port: None, tcp_timeout_s: 20, "));
    EXPECT_THAT(run.out, HasSubstr(", redis_db: \"quorvex\", "));
    EXPECT_THAT(run.out, EndsWith(", enter_static_duration_ms: 5000 }\n"));
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    EXPECT_THAT(run.err, IsEmpty());
}

TEST(Process, ConfigurationLineIgnoresTheLogFilter) {
    const auto run = quorvex({}, {"SPDLOG_LEVEL=off", "QXD_HTTP_PORT=8080"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_THAT(run.out, StartsWith("Env { http_port: \"8080\", "));
}

TEST(Process, UnreadableLogDirectiveIsNotedAndSkipped) {
    const auto run = quorvex({}, {"SPDLOG_LEVEL=info,loud,quorvex::udp=chatty"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_THAT(run.out, StartsWith("Env { "));
    EXPECT_THAT(run.err, HasSubstr("\"loud\""));
    EXPECT_THAT(run.err, HasSubstr("\"quorvex::udp=chatty\""));
    EXPECT_THAT(run.err, Not(HasSubstr("\"info\"")));
}

}  // namespace
}  // namespace quorvex::test
