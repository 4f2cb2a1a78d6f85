// The fold of one tick into each traffic history, as a pure function of the
// stored text, the counts, the clock and the offset.
#include "counter/traffic.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/codec.hpp"

namespace quorvex::counter {
namespace {

using H = TrafficHistory;

// Parses fold output back into entries. If the text does not parse, it records a failure that
// shows the text and returns an empty vector, so the callers' size checks fail cleanly instead of
// dereferencing an empty optional.
std::vector<DataTraffic> entries(const std::string& text) {
    auto read = json::from_json<std::vector<DataTraffic>>(text);
    EXPECT_TRUE(read) << text;
    return read ? *read : std::vector<DataTraffic>{};
}

// Describes one tick folded into an empty history at `now` with the given offset in hours; the
// single entry that results must carry expected_ts.
struct PeriodCase {
    const char* what;
    std::int32_t offset;
    std::int64_t now;
    H history;
    std::int64_t expected_ts;
};

TEST(TrafficFold, EntryTimesFollowTheLocalCalendar) {
    const PeriodCase cases[] = {
        // 2024-01-02 20:00 UTC is 04:00 on 3 January at +8.
        {"day at +8", 8, 1704225600000, H::last_30_days, 1704211200000},
        {"month at +8", 8, 1704225600000, H::last_12_months, 1704038400000},
        {"hour", 8, 1704225600000 + 59 * 60000 + 999, H::last_24_hours, 1704225600000},
        // 2024-01-31 18:00 UTC is 02:00 on 1 February at +8.
        {"month end at +8", 8, 1706724000000, H::last_12_months, 1706716800000},
        {"day at -5", -5, 1704160800000, H::last_30_days, 1704085200000},
        {"leap day", 0, 1709210096000, H::last_12_months, 1706745600000},
        {"leap day's day", 0, 1709210096000, H::last_30_days, 1709164800000},
        {"second", 8, 1704225600123, H::last_60_seconds, 1704225600123},
        // Before the epoch the day still starts at local midnight (floor, not truncation).
        {"day before 1970", 0, -1, H::last_30_days, -86400000},
        {"month before 1970", 0, -1, H::last_12_months, -31 * 86400000LL},
    };
    for (const auto& c : cases) {
        // With no stored text, the fold yields exactly one entry holding the tick's 100 and 20.
        // For "day at +8", now 1704225600000 is 4 local hours past midnight, so the entry time is
        // 1704225600000 − 14400000 = 1704211200000.
        const auto folded = entries(fold_traffic(c.history, std::nullopt, 100, 20, c.now, c.offset));
        ASSERT_EQ(folded.size(), 1u) << c.what;
        EXPECT_EQ(folded[0], (DataTraffic{100, 20, c.expected_ts})) << c.what;
    }
    // The calendar helpers are called directly with the inputs of the "month at +8" and "day at
    // -5" cases and must give the same period starts as the fold.
    EXPECT_EQ(month_start(1704225600000, 8), 1704038400000);
    EXPECT_EQ(day_start(1704160800000, -5), 1704085200000);
}

// The stored text is folded with counts 100 and 20 at offset 8, or none is folded when stored is
// nullopt. Output is compared as exact text, so the key order and number formatting of the written
// JSON are part of each expectation.
struct FoldCase {
    const char* what;
    H history;
    std::optional<std::string> stored;
    std::int64_t now;
    std::string expected;
};

TEST(TrafficFold, StoredHistoriesAreTrimmedAndExtended) {
    constexpr std::int64_t hour = 1704225600000;  // a whole hour, 2024-01-02 20:00 UTC
    const std::string h = std::to_string(hour);
    // day_back is exactly 86400000 ms before the hour and is still kept by last_24_hours, while
    // past_day, one millisecond older, is dropped.
    const std::string day_back = std::to_string(hour - 86400000);
    const std::string past_day = std::to_string(hour - 86400001);
    const FoldCase cases[] = {
        {"counts go into the first entry of the period", H::last_24_hours,
         R"([{"tcp_size":1,"mqtt_size":2,"ts":)" + h + R"(},{"tcp_size":5,"mqtt_size":5,"ts":)" + h + "}]",
         hour + 1234,
         R"([{"tcp_size":101,"mqtt_size":22,"ts":)" + h + R"(},{"tcp_size":5,"mqtt_size":5,"ts":)" + h + "}]"},
        {"a day back is kept, a millisecond more is not", H::last_24_hours,
         "[[7,0," + past_day + "],[8,0," + day_back + "]]", hour,
         R"([{"tcp_size":8,"mqtt_size":0,"ts":)" + day_back + R"(},{"tcp_size":100,"mqtt_size":20,"ts":)" + h + "}]"},
        {"the seconds always gain an entry", H::last_60_seconds,
         R"([{"tcp_size":0,"mqtt_size":0,"ts":)" + std::to_string(hour - 60001) +
             R"(},{"tcp_size":3,"mqtt_size":4,"ts":)" + std::to_string(hour - 60000) + "}]",
         hour,
         R"([{"tcp_size":3,"mqtt_size":4,"ts":)" + std::to_string(hour - 60000) +
             R"(},{"tcp_size":100,"mqtt_size":20,"ts":)" + h + "}]"},
        {"arrays are read and written back as objects", H::last_12_months, "[[1,2,1704038400000]]", hour,
         R"([{"tcp_size":101,"mqtt_size":22,"ts":1704038400000}])"},
        {"an entry a year old is gone", H::last_12_months, "[[1,2,1669852800000]]", hour,
         R"([{"tcp_size":100,"mqtt_size":20,"ts":1704038400000}])"},
        {"not JSON", H::last_24_hours, "garbage", hour, R"([{"tcp_size":100,"mqtt_size":20,"ts":)" + h + "}]"},
        {"a key twice", H::last_24_hours, R"([{"tcp_size":1,"tcp_size":1,"mqtt_size":0,"ts":)" + h + "}]", hour,
         R"([{"tcp_size":100,"mqtt_size":20,"ts":)" + h + "}]"},
        {"a key missing", H::last_24_hours, R"([{"tcp_size":1,"ts":)" + h + "}]", hour,
         R"([{"tcp_size":100,"mqtt_size":20,"ts":)" + h + "}]"},
        {"not an array", H::last_24_hours, R"({"tcp_size":1,"mqtt_size":1,"ts":)" + h + "}", hour,
         R"([{"tcp_size":100,"mqtt_size":20,"ts":)" + h + "}]"},
        {"other keys are ignored", H::last_24_hours, R"([{"x":[1],"tcp_size":1,"mqtt_size":1,"ts":)" + h + "}]",
         hour, R"([{"tcp_size":101,"mqtt_size":21,"ts":)" + h + "}]"},
        {"a time at the range's end does not overflow", H::last_30_days,
         R"([{"tcp_size":1,"mqtt_size":1,"ts":9223372036854775807}])", hour,
         R"([{"tcp_size":1,"mqtt_size":1,"ts":9223372036854775807},{"tcp_size":100,"mqtt_size":20,"ts":1704211200000}])"},
    };
    // Stored text that is not a JSON array of complete entries is discarded as a whole, so the
    // output is only the tick's fresh entry. Unknown keys are skipped. The entry at the largest
    // int64 time is kept as it is, and the tick's day entry is appended after it rather than
    // summed into it.
    for (const auto& c : cases) {
        EXPECT_EQ(fold_traffic(c.history, c.stored, 100, 20, c.now, 8), c.expected) << c.what;
    }
}

// Each fold feeds its output back in as the next stored text, as repeated ticks would.
TEST(TrafficFold, NinetyQuietTicksLeaveAtMostSixtyOneSeconds) {
    std::optional<std::string> stored;
    std::int64_t now = 1704225600000;
    for (int tick = 0; tick < 90; ++tick) {
        stored = fold_traffic(H::last_60_seconds, stored, 0, 0, now, 8);
        // Steps are 1000, 1001 or 1002 ms, so 90 ticks cover about 90 s: enough for the seconds
        // history to trim old entries many times over.
        now += 1000 + tick % 3;  // ticks drift by the work's time
    }
    // stored is always set here, since the loop ran at least once.
    const auto kept = entries(*stored);
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), 61u);
    // The kept entries span at most 60000 ms, and since every tick carried zero counts, every
    // entry sums to zero.
    EXPECT_LE(kept.back().ts - kept.front().ts, 60000);
    for (const auto& entry : kept) EXPECT_EQ(entry.tcp_size + entry.mqtt_size, 0u);
}

// Storage keys carry a "pkt_" prefix. traffic_history_of accepts only the bare name and returns an
// empty result for prefixed or unknown names.
TEST(TrafficFold, KindsNameTheirKeys) {
    EXPECT_EQ(traffic_key(H::last_60_seconds), "pkt_last_60_seconds");
    EXPECT_EQ(traffic_key(H::last_12_months), "pkt_last_12_months");
    EXPECT_EQ(traffic_history_of("last_30_days"), H::last_30_days);
    EXPECT_FALSE(traffic_history_of("last_7_days"));
    EXPECT_FALSE(traffic_history_of("pkt_last_30_days"));
}

}  // namespace
}  // namespace quorvex::counter
