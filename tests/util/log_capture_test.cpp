// The tests' log capture while other threads keep logging through the same
// loggers, as the runtime's threads do while a test starts and ends captures.
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "util/log.hpp"

namespace quorvex::test {
namespace {

TEST(LogCapture, CapturesComeAndGoWhileOtherThreadsLog) {
    const std::string target = "quorvex::test::log_capture";
    const std::string other = "quorvex::test::log_capture_other";
    // Stopped and joined when the test ends, a failed ASSERT included.
    std::vector<std::jthread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&, t](std::stop_token stop) {
            auto& captured = *util::log::get(target);
            auto& beside = *util::log::get(other);
            for (int i = 0; !stop.stop_requested(); ++i) {
                captured.info("line {} {}", t, i);
                beside.debug("beside {}", i);
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        LogLines log({target}, "%v");
        ASSERT_TRUE(log.wait_for("line", 3)) << round;
        // Only the capture's own target, each line whole.
        EXPECT_THAT(log.lines(), ::testing::Each(::testing::MatchesRegex("line [0-3] [0-9]+"))) << round;
    }
}

// Two captures of one target both take its lines; the one left running goes
// on taking them after the other ended, and the level comes back after both.
TEST(LogCapture, NestedCapturesOfOneTarget) {
    const std::string target = "quorvex::test::log_capture_nested";
    auto logger = util::log::get(target);
    const auto level = logger->level();
    {
        LogLines outer({target}, "%v");
        {
            LogLines inner({target}, "%l %n: %v");
            logger->debug("both");
            EXPECT_EQ(inner.lines(), std::vector<std::string>{"debug " + target + ": both"});
        }
        logger->info("outer alone");
        EXPECT_EQ(outer.lines(), (std::vector<std::string>{"both", "outer alone"}));
    }
    EXPECT_EQ(logger->level(), level);
}

}  // namespace
}  // namespace quorvex::test
