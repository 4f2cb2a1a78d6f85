#include "util/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace quorvex::util::log {
namespace {

using spdlog::level::level_enum;
constexpr level_enum kTrace = spdlog::level::trace;
constexpr level_enum kDebug = spdlog::level::debug;
constexpr level_enum kInfo = spdlog::level::info;
constexpr level_enum kWarn = spdlog::level::warn;
constexpr level_enum kError = spdlog::level::err;
constexpr level_enum kOff = spdlog::level::off;

TEST(LogFilter, DirectivesGiveEachTargetItsLevel) {
    const struct {
        const char* directives;
        std::vector<std::pair<const char*, level_enum>> targets;
    } cases[] = {
        {"", {{"quorvex", kError}, {"quorvex::udp", kError}}},
        {"info", {{"quorvex", kInfo}, {"quorvex::locator::locate", kInfo}}},
        {"quorvex::locator=debug,warn",
         {{"quorvex::locator", kDebug},
          {"quorvex::locator::locate", kDebug},
          {"quorvex::locator::cache::distance_smooth", kDebug},
          {"quorvex::locatorx", kWarn},
          {"quorvex::locato", kWarn},
          {"quorvex", kWarn},
          {"mosquitto", kWarn}}},
        // Longest match wins whatever the order of the directives.
        {"quorvex::locator::cache=off,quorvex=info,quorvex::locator=trace",
         {{"quorvex::locator::cache::room_boundary", kOff},
          {"quorvex::locator::locate", kTrace},
          {"quorvex::udp", kInfo},
          {"other", kOff}}},
        // Target directives alone say nothing about other targets: those stay silent.
        {"quorvex::redis=debug", {{"quorvex::redis", kDebug}, {"quorvex::udp", kOff}}},
        {"warning", {{"quorvex", kWarn}}},
        {"DEBUG", {{"quorvex", kDebug}}},
        {"Quorvex::Udp=Trace", {{"Quorvex::Udp", kTrace}, {"quorvex::udp", kOff}}},
        {"off", {{"quorvex", kOff}}},
        // Of two directives for the same target, or two defaults, the later counts.
        {"info,trace", {{"quorvex", kTrace}}},
        {"quorvex=info,quorvex=debug", {{"quorvex::http", kDebug}}},
        {" ,, quorvex::udp = debug , info ,", {{"quorvex::udp", kDebug}, {"quorvex::http", kInfo}}},
        // Nothing reads: only errors pass.
        {"loud", {{"quorvex", kError}}},
        {"quorvex::udp=chatty", {{"quorvex::udp", kError}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        const Filter filter = parse_filter(c.directives);
        for (const auto& [target, level] : c.targets) {
            EXPECT_EQ(level_for(filter, target), level) << target;
        }
    }
}

// A file's logger is its target's logger: what the filter and the tests' log
// capture do to the target reaches the file's lines.
TEST(LogTarget, FileLoggerIsTheTargetsLogger) {
    spdlog::logger& first = logger<"quorvex::test::log_target">();
    EXPECT_EQ(&first, get("quorvex::test::log_target").get());
    EXPECT_EQ(&first, &logger<"quorvex::test::log_target">());
    EXPECT_EQ(first.name(), "quorvex::test::log_target");
    EXPECT_NE(&first, &logger<"quorvex::test::log_target2">());
}

TEST(LogFilter, UnreadableDirectivesAreKeptForTheNote) {
    const struct {
        const char* directives;
        std::vector<std::string> ignored;
    } cases[] = {
        {"info,debug", {}},
        {"loud", {"loud"}},
        {"quorvex::locator", {"quorvex::locator"}},  // a target needs its level
        {"info, quorvex::udp=chatty ,=debug,quorvex=", {"quorvex::udp=chatty", "=debug", "quorvex="}},
        {"quorvex[conn]=debug,a=b=debug,quorvex udp=info", {"quorvex[conn]=debug", "a=b=debug", "quorvex udp=info"}},
        {"1", {"1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        EXPECT_EQ(parse_filter(c.directives).ignored, c.ignored);
    }
}

// Redirects standard output into a file for the lifetime of the object.
class CapturedStdout {
public:
    CapturedStdout() : file_(std::tmpfile()), saved_(dup(1)) {
        std::fflush(stdout);
        dup2(fileno(file_), 1);
    }
    ~CapturedStdout() { restore(); }

    std::string text() {
        restore();
        std::rewind(file_);
        std::string text;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, n);
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }

    std::FILE* file_;
    int saved_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Installing is once per process, so the whole life of the output is one
// test; the runner takes the installation back after it, and the variables go
// back as they were.
TEST(Log, InstallSetsEveryLoggerFromTheEnvironment) {
    const test::ScopedEnv level("SPDLOG_LEVEL", "quorvex::startup=debug,warn");
    const test::ScopedEnv no_color("NO_COLOR", "1");

    CapturedStdout captured;
    const auto early = get("quorvex::startup::early");
    early->error("before install");
    ASSERT_TRUE(install());
    EXPECT_FALSE(install());
    const auto late = get("quorvex::udp");
    EXPECT_EQ(get("quorvex::udp"), late);

    early->debug("debug {}", 1);
    early->trace("trace is below the filter");
    late->info("info is below the filter");
    late->warn("a warning");
    late->error("an error");
    get("quorvex::startupx")->info("a sibling name is not below quorvex::startup");
    const auto lines = lines_of(captured.text());

    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
    ASSERT_EQ(lines.size(), 3u) << captured.text();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + " DEBUG quorvex::startup::early: debug 1"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "  WARN quorvex::udp: a warning"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + " ERROR quorvex::udp: an error"))) << lines[2];
}

}  // namespace
}  // namespace quorvex::util::log
