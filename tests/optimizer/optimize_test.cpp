// The optimizer pipeline on a real redis-server, with the history rows read
// off the redirect topic of a real mosquitto broker: area, fence, timed route
// points, then the stored position, in that order.
#include "optimizer/optimize.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/mqtt.hpp"
#include "optimizer/fence_detector.hpp"
#include "optimizer/height_projector.hpp"
#include "support/async_run.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/redis_server.hpp"
#include "support/server_parts.hpp"
#include "support/wait_until.hpp"

namespace quorvex::optimizer {
namespace {

using namespace std::chrono_literals;
using test::run_async;

// The place every case uses; the area and the fence loaded in SetUp both enclose it, so every row
// is expected with area 5 and fence 7.
constexpr double kLat = 22.5;
constexpr double kLon = 113.9;

// One history row as the redirect carries it.
struct Row {
    // Fields follow the order of the Row{...} braces the tests write; rows_of fills height with
    // NaN when the message carries null, and the defaulted == compares all six fields.
    double latitude;
    double longitude;
    double height;
    std::int64_t ts;
    std::uint16_t area;
    std::uint16_t fence;
    bool operator==(const Row&) const = default;
};

// Used by gtest to show a Row in failure messages.
void PrintTo(const Row& row, std::ostream* os) {
    *os << "{" << row.latitude << ", " << row.longitude << ", " << row.height << ", ts " << row.ts << ", area "
        << row.area << ", fence " << row.fence << "}";
}

// The fields other than place, height and time are fixed here; rows_of checks the same values on
// every row, so a change here must be made there too.
db::PositionData at(std::uint64_t mac, double latitude, double longitude, float height, std::int64_t ts) {
    db::PositionData p;
    p.mac = mac;
    p.ts = ts;
    p.located_by = 21;
    p.reliability = 4;
    p.battery = 60;
    p.latitude = latitude;
    p.longitude = longitude;
    p.height = height;
    p.speed = 0.5f;
    p.custom_data = {1.5f};
    return p;
}

// Wraps a position as the previous state of a device, as seen once.
db::PositionCache cache_at(const db::PositionData& position) {
    db::PositionCache cache;
    cache.located_by = position.located_by;
    cache.position = position;
    cache.count = 1;
    return cache;
}

class OptimizePipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // The redirect is process-wide: each test sets it up on its own broker, and sinks_stop ends it.
        db::redirector_init(test::test_io().get_executor(), "mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                                                                "?topic=optimizer/history&client_id=optimize-test");
        // An area of free height (so that the heights of the cases stay as
        // given) and a fence, both around the place of every case.
        load_height_projector({geo::Area{5,
                                         {{{kLat - 1, kLon - 1, 0}, {kLat - 1, kLon + 2, 0}, {kLat + 2, kLon - 1, 0}}},
                                         true,
                                         nlohmann::json::object()}});
        load_fence_detector({geo::Fence{7,
                                        {{kLat - 1, kLon - 1}, {kLat - 1, kLon + 1}, {kLat + 1, kLon + 1},
                                         {kLat + 1, kLon - 1}},
                                        std::nullopt,
                                        nlohmann::json::object()}});
    }

    // Runs the pipeline; then the history rows of the device, once `rows`
    // have come, and its stored result.
    std::pair<std::vector<Row>, db::PositionResult> run(LocatedPosition located, std::size_t rows) {
        // Read before `located` is moved into the pipeline.
        const std::uint64_t mac = located.position.mac;
        // The pipeline is expected to yield the mac of the device it handled.
        EXPECT_EQ(run_async(optimize_position(store, false, std::move(located))), mac);
        std::vector<Row> got;
        // Polls until at least `rows` rows of this mac have arrived.
        test::wait_until([&] {
            got = rows_of(mac);
            return got.size() >= rows;
        });
        // Nothing more comes for it.
        std::this_thread::sleep_for(100ms);
        // Read again after the pause, so that any extra row lands in `got` and fails the caller's
        // equality check.
        got = rows_of(mac);
        // The stored result is the field named by the mac in the qo:position_data hash; if it
        // cannot be read, the failure is recorded and a default result is returned.
        auto stored = db::read_position_result(server.cli({"HGET", "qo:position_data", std::to_string(mac)}));
        EXPECT_TRUE(stored) << stored.error().message;
        return {got, stored ? *stored : db::PositionResult{}};
    }

    std::vector<Row> rows_of(std::uint64_t mac) const {
        std::vector<Row> rows;
        // Each recorded message carries one row at data[0]; rows of other devices are skipped, and
        // the fixed fields set by at() are checked on each row kept.
        for (const std::string& text : recorder.messages()) {
            const auto message = nlohmann::json::parse(text);
            EXPECT_EQ(message.at("type"), "position");
            const auto& row = message.at("data").at(0);
            if (row.at("mac") != mac) continue;
            EXPECT_EQ(row.at("located_by"), 21);
            EXPECT_EQ(row.at("reliability"), 4);
            EXPECT_EQ(row.at("battery"), 60);
            EXPECT_EQ(row.at("speed"), 0.5);
            EXPECT_EQ(row.at("custom_data"), nlohmann::json::array({1.5}));
            rows.push_back(Row{row.at("latitude"), row.at("longitude"), row.at("height").is_null() ? NAN : double(row.at("height")),
                               row.at("ts"), row.at("area"), row.at("fence")});
        }
        return rows;
    }

    // Members are built in declaration order: the broker before the recorder that needs its port,
    // the server before the pool and store that use its url. sinks_stop is destroyed first, so the
    // redirect ends while the broker still runs.
    test::MosquittoBroker broker;
    test::TopicRecorder recorder{broker.port(), "optimizer/history"};
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url()}, 2};
    redis::Store store{pool, "qo"};
    test::SinksStop sinks_stop;
};

TEST_F(OptimizePipeline, WithoutARouteOrAPreviousStateOnePositionAndOneRow) {
    // Empty route, previous state at 1000, P at 2000: only P is sent and stored, and updated_at is
    // taken from the last field.
    auto [rows, stored] = run(LocatedPosition{at(101, kLat, kLon, 3, 2000), {}, cache_at(at(101, kLat, kLon, 0, 1000)),
                                              9999},
                              1);
    EXPECT_THAT(rows, ::testing::ElementsAre(Row{kLat, kLon, 3, 2000, 5, 7}));
    EXPECT_TRUE(stored.via.empty());
    EXPECT_EQ(stored.updated_at, 9999);
    EXPECT_EQ(stored.pd.area, 5);
    EXPECT_EQ(stored.pd.fence, 7);

    // A route but no previous state: the route points are dropped.
    std::tie(rows, stored) = run(LocatedPosition{at(102, kLat, kLon, 40, 2000), {{kLat, kLon, 30}}, std::nullopt, 1}, 1);
    EXPECT_THAT(rows, ::testing::ElementsAre(Row{kLat, kLon, 40, 2000, 5, 7}));
    EXPECT_TRUE(stored.via.empty());
}

TEST_F(OptimizePipeline, RoutePointsGetTimesInProportionToTheDistanceWalked) {
    // Every case starts from time 1000 at height 0 in the same place; only the mac is changed per
    // case.
    const auto previous = cache_at(at(0, kLat, kLon, 0, 1000));
    // In the third case, legs of 10, 20 and 10 m out of 40 give 1000 + 1000 x 10 / 40 = 1250 and
    // 1000 + 1000 x 30 / 40 = 1750. With P at 1001, the share is 1 x 30 / 40 = 0.75, which
    // truncates to 0, so the point is dropped.
    const struct {
        const char* name;
        std::uint64_t mac;
        std::vector<db::Position3d> route;
        float height;  // P's
        std::int64_t ts;
        std::vector<Row> points;
    } cases[] = {
        // Legs of 30 m and 10 m, straight up: 1000 ms x 30 / 40.
        {"one point at three quarters of the way", 201, {{kLat, kLon, 30}}, 40, 2000, {{kLat, kLon, 30, 1750, 5, 7}}},
        {"a second point at the same place gets no time", 202, {{kLat, kLon, 30}, {kLat, kLon, 30}}, 40, 2000,
         {{kLat, kLon, 30, 1750, 5, 7}}},
        {"shares add up from the previous time", 203, {{kLat, kLon, 10}, {kLat, kLon, 30}}, 40, 2000,
         {{kLat, kLon, 10, 1250, 5, 7}, {kLat, kLon, 30, 1750, 5, 7}}},
        {"no time between the positions: no points", 204, {{kLat, kLon, 30}}, 40, 1000, {}},
        {"P older than the previous position: no points", 205, {{kLat, kLon, 30}}, 40, 500, {}},
        {"1 ms: every share truncates to 0", 206, {{kLat, kLon, 30}}, 40, 1001, {}},
        {"every leg 0 m: P is still stored and sent", 207, {{kLat, kLon, 0}, {kLat, kLon, 0}}, 0, 2000, {}},
        {"a height that is not a number: P is still stored and sent", 208, {{kLat, kLon, NAN}}, 40, 2000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prev = previous;
        prev.position.mac = c.mac;
        auto [rows, stored] =
            run(LocatedPosition{at(c.mac, kLat, kLon, c.height, c.ts), c.route, prev, 4242}, c.points.size() + 1);
        std::vector<Row> expected = c.points;
        expected.push_back(Row{kLat, kLon, c.height, c.ts, 5, 7});
        EXPECT_EQ(rows, expected) << "the points first, then P";
        // The stored via list mirrors the points sent, in order, with the same times and heights.
        ASSERT_EQ(stored.via.size(), c.points.size());
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_EQ(stored.via[i].ts, c.points[i].ts);
            EXPECT_EQ(stored.via[i].height, c.points[i].height);
        }
        EXPECT_EQ(stored.pd.ts, c.ts);
        EXPECT_EQ(stored.pd.area, 5);
        EXPECT_EQ(stored.pd.fence, 7);
        EXPECT_EQ(stored.updated_at, 4242);
    }
}

// share_ms truncates toward zero, maps NaN to 0 and clamps values outside the int64 range to its
// ends.
TEST(RouteTimes, SharesTruncateAndSaturate) {
    EXPECT_EQ(share_ms(750.9), 750);
    EXPECT_EQ(share_ms(-0.9), 0);
    EXPECT_EQ(share_ms(-750.9), -750);
    EXPECT_EQ(share_ms(NAN), 0);
    EXPECT_EQ(share_ms(1e30), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(share_ms(-1e30), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(share_ms(INFINITY), std::numeric_limits<std::int64_t>::max());
    // 9223372036854774784 is the largest double below 2^63, so it converts exactly.
    EXPECT_EQ(share_ms(9223372036854774784.0), 9223372036854774784);

    // Times stored at the ends of the range neither wrap nor stop the pipeline.
    AREA_INDEX.store(std::optional<AreaIndex>{});
    FENCE_INDEX.store(std::optional<FenceIndex>{});
    // Previous state at int64 min, P at int64 max, one point 30 m up out of 40 m.
    auto previous = cache_at(at(1, kLat, kLon, 0, std::numeric_limits<std::int64_t>::min()));
    auto optimized = optimize_located_position(
        LocatedPosition{at(1, kLat, kLon, 40, std::numeric_limits<std::int64_t>::max()), {{kLat, kLon, 30}}, previous, 0});
    ASSERT_EQ(optimized.via.size(), 1u);
    // Expected: the previous time plus three quarters of int64 max, with no wrap in either step.
    EXPECT_EQ(optimized.via[0].ts, std::numeric_limits<std::int64_t>::min() +
                                       static_cast<std::int64_t>(std::numeric_limits<std::int64_t>::max() * 0.75));
}

}  // namespace
}  // namespace quorvex::optimizer
