// The once-per-period tally on a clock of the test's own: who is told at
// once, what each period's end hands back, and the bound on keys followed.
#include "util/periodic_tally.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace quorvex::util {
namespace {

using namespace std::chrono_literals;
using Clock = PeriodicTally::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(PeriodicTally, OncePerKeyAndPeriodWithTheRepeatsAtItsEnd) {
    PeriodicTally tally(60s, 16);
    const auto first = tally.note(7, t0);
    EXPECT_TRUE(first.tell);
    EXPECT_TRUE(first.start_watch);
    for (int i = 0; i < 999; ++i) {
        const auto again = tally.note(7, t0 + 1s);
        EXPECT_FALSE(again.tell);
        EXPECT_FALSE(again.start_watch) << "one watch at a time";
    }
    EXPECT_TRUE(tally.note(8, t0 + 30s).tell) << "another key is told at once";

    // Nothing is due before the first period ends.
    auto taken = tally.take_due(t0 + 59s);
    EXPECT_TRUE(taken.due.empty());
    ASSERT_TRUE(taken.next);
    EXPECT_EQ(*taken.next, t0 + 60s);

    // Key 7 recurred: its count is handed back and a new period runs at once,
    // so the reports of the next minute are counted, not told.
    taken = tally.take_due(t0 + 60s);
    ASSERT_EQ(taken.due.size(), 1u);
    EXPECT_EQ(taken.due[0].key, 7u);
    EXPECT_FALSE(taken.due[0].others);
    EXPECT_EQ(taken.due[0].repeats, 999u);
    EXPECT_FALSE(tally.note(7, t0 + 61s).tell);
    ASSERT_TRUE(taken.next);
    EXPECT_EQ(*taken.next, t0 + 90s);

    // Key 8 never recurred: it ends without a line; key 7's second period
    // hands back its one repeat, its third (empty) lets it go.
    taken = tally.take_due(t0 + 120s);
    ASSERT_EQ(taken.due.size(), 1u);
    EXPECT_EQ(taken.due[0].key, 7u);
    EXPECT_EQ(taken.due[0].repeats, 1u);
    EXPECT_EQ(tally.followed(), 1u);
    taken = tally.take_due(t0 + 180s);
    EXPECT_TRUE(taken.due.empty());
    EXPECT_FALSE(taken.next) << "nothing followed: the watch ends";
    EXPECT_EQ(tally.followed(), 0u);

    // A key let go is told again, and asks for a new watch.
    const auto back = tally.note(7, t0 + 200s);
    EXPECT_TRUE(back.tell);
    EXPECT_TRUE(back.start_watch);
}

// Senders come and go: past the bound, new keys share one tally, told once
// per period like a key; the keys followed never exceed the bound.
TEST(PeriodicTally, KeysBeyondTheBoundShareOneTally) {
    PeriodicTally tally(60s, 3);
    int told = 0;
    for (std::uint64_t key = 0; key < 1000; ++key) told += tally.note(key, t0).tell;
    EXPECT_EQ(told, 4) << "three keys and the first of the others";
    EXPECT_EQ(tally.followed(), 4u);

    auto taken = tally.take_due(t0 + 60s);
    ASSERT_EQ(taken.due.size(), 1u);
    EXPECT_TRUE(taken.due[0].others);
    EXPECT_EQ(taken.due[0].repeats, 1000u - 4);
    // The three keys went quiet and were let go: there is room again.
    EXPECT_EQ(tally.followed(), 1u);
    EXPECT_TRUE(tally.note(5000, t0 + 61s).tell);
    EXPECT_FALSE(tally.note(5000, t0 + 62s).tell);
}

}  // namespace
}  // namespace quorvex::util
