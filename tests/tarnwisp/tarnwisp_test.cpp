// Engine positions: strict reading, placement on the map's origin, grading,
// the cache entry's form, and its lifetime on a real redis-server.
#include "tarnwisp/tarnwisp.hpp"

#include <cmath>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::tarnwisp {
namespace {

using namespace std::chrono_literals;

// Maps 1 and 2 have rotation entries and map 3 has none. Only map 1 has its own thresholds. The
// tests below expect map 1 to place its origin at longitude 113.9, latitude 22.5 and height 10,
// and map 2 to be turned by 90 degrees.
const optimizer::VqTables kTables = optimizer::parse_vq_tables(
    std::string("1:113.9,22.5,10,0;2:113.9,22.5,0,90"), std::nullopt, std::string("1:200,100,60,50"));

// Built by string concatenation, so tests can put broken or missing fields inside `data`.
std::string message(const std::string& device, const std::string& inner) {
    return R"({"name":"engine","deviceName":")" + device + R"(","data":)" + inner + "}";
}

// `extra` follows x and y inside `pos`: "" leaves two items and ",55,7" gives four.
// `std::to_string` writes six decimals, so 111.3195 becomes "111.319500".
std::string fix(double x, double y, const std::string& extra = ",0", int map = 1, const std::string& noise = "0.3") {
    return R"({"mapId":)" + std::to_string(map) + R"(,"noiseRadius":)" + noise + R"(,"pos":[)" + std::to_string(x) +
           "," + std::to_string(y) + extra + R"(],"vel":[0,0,0],"time":1700000000123})";
}

TEST(TarnWisp, NoiseRadiusToValue) {
    // These cases pin the mapping: 0.5 gives 50 and 0.123 gives 12, 2.549 stays at 254, and 2.55
    // or 3.0 give 255. A negative value, zero or NaN each give 0.
    const std::pair<float, std::uint8_t> cases[] = {{0.5f, 50},   {0.123f, 12}, {0.29f, 29}, {3.0f, 255},
                                                    {-0.5f, 0},   {2.55f, 255}, {2.549f, 254}, {0.0f, 0},
                                                    {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& [radius, value] : cases) EXPECT_EQ(noise_value(radius), value) << radius;
}

TEST(TarnWisp, EntryPlacedOnTheMapOriginAndGraded) {
    // A leading-zero device name reads as 42. A y of 111.3195 m north is one thousandth of a
    // degree on a 6378137 m sphere (about 111319.5 m per degree), hence the latitude of 22.501.
    auto entry = tarnwisp_entry(message("00042", fix(0, 111.3195, ",55,7")), &kTables);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->first, 42u);
    const db::TarnWispCache& cache = entry->second;
    EXPECT_EQ(cache.map_id, 1);
    EXPECT_DOUBLE_EQ(cache.x, 0);
    EXPECT_DOUBLE_EQ(cache.y, 111.3195);
    EXPECT_DOUBLE_EQ(cache.z, 10) << "the map's height, not the third item";
    EXPECT_NEAR(cache.latitude, 22.501, 1e-6);
    EXPECT_DOUBLE_EQ(cache.longitude, 113.9);
    // A noise radius of 0.3 gives the value 30.
    EXPECT_EQ(cache.reliability, 4) << "v 30 is below every threshold";
    EXPECT_EQ(cache.ts, 1700000000123);

    // Turned by 90 degrees the engine's y axis points east.
    auto east = tarnwisp_entry(message("+42", fix(0, 100, ",0", 2)), &kTables);
    ASSERT_TRUE(east);
    EXPECT_EQ(east->first, 42u);
    EXPECT_NEAR(east->second.latitude, 22.5, 1e-12);
    // Turns the longitude shift back into metres east at 22.5 degrees north: 100 m, the engine's
    // y.
    EXPECT_NEAR((east->second.longitude - 113.9) * M_PI / 180 * 6378137.0 * std::cos(22.5 * M_PI / 180), 100, 1e-6);
    EXPECT_EQ(east->second.reliability, 4) << "a rotated map without its own thresholds has the default ones";
}

TEST(TarnWisp, MessagesThatWriteNothing) {
    // Each case breaks one rule: the pos length, the map, the device name (sign, empty, letters,
    // or past 64 bits), a map id of 70000, a fractional time, an empty or missing vel, the message
    // name, trailing text, or the JSON shape.
    const std::string cases[] = {
        message("42", fix(0, 0, "")),                       // two items of pos
        message("42", fix(0, 0, ",0", 3)),                  // a map without rotation entry
        message("-42", fix(0, 0)),
        message("", fix(0, 0)),
        message("42a", fix(0, 0)),
        message("18446744073709551616", fix(0, 0)),
        message("42", fix(0, 0, ",0", 70000)),
        message("42", R"({"mapId":1,"noiseRadius":0.3,"pos":[0,0,0],"vel":[],"time":1.5})"),
        message("42", R"({"mapId":1,"noiseRadius":0.3,"pos":[0,0,0],"time":1})"),
        R"({"deviceName":"42","data":)" + fix(0, 0) + "}",  // no name
        message("42", fix(0, 0)) + " x",
        "",
        "[1,2]",
    };
    for (const auto& payload : cases) EXPECT_FALSE(tarnwisp_entry(payload, &kTables)) << payload;
    EXPECT_FALSE(tarnwisp_entry(message("42", fix(0, 0)), nullptr)) << "no rotation table loaded";
    // Trailing whitespace is accepted, unlike the trailing " x" above.
    EXPECT_TRUE(tarnwisp_entry(message("42", fix(0, 0)) + " \n", &kTables));
}

TEST(TarnWisp, CacheTextIsCompactWithNullForWhatIsNotFinite) {
    // Field order follows the text below: map_id, x, y, z, longitude, latitude, reliability, ts.
    db::TarnWispCache cache{1, 0.5, -2, 10, 113.9, std::numeric_limits<double>::infinity(), 3, 99};
    const std::string text = write_tarnwisp_cache(cache);
    // Doubles keep a decimal point (-2 becomes -2.0) and infinity is written as null.
    EXPECT_EQ(text, R"({"map_id":1,"x":0.5,"y":-2.0,"z":10.0,"longitude":113.9,"latitude":null,"reliability":3,"ts":99})");
    EXPECT_FALSE(json::from_json<db::TarnWispCache>(text)) << "the locator cannot read such an entry";
}

// The entries are placed on map 1 of the runner's engine maps.
TEST(TarnWisp, EachEntryEndsFiveSecondsAfterItsOwnWrite) {
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    // The prefix "tw" puts the hash at "tw:tarnwisp_cache"; HGET of a missing field returns "".
    redis::Store store{pool, "tw"};
    auto entry = [&](const char* device) { return server.cli({"HGET", "tw:tarnwisp_cache", device}); };

    auto body = [&]() -> boost::asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        // Sleeps until `at` after `start` rather than for a fixed pause, so the time spent writing
        // and checking does not shift later checkpoints.
        auto until = [&](std::chrono::milliseconds at) {
            return test::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                start + at - std::chrono::steady_clock::now()));
        };
        co_await handle_tarnwisp_data(store, message("1", fix(1, 2)));
        EXPECT_THAT(entry("1"), ::testing::HasSubstr(R"("x":1.0,"y":2.0,"z":10.0)"));
        co_await until(3000ms);
        co_await handle_tarnwisp_data(store, message("2", fix(3, 4)));
        co_await until(4500ms);
        // At 4.5 s, device 1's entry is 4.5 s old and still inside its 5 s.
        EXPECT_NE(entry("1"), "");
        co_await until(6500ms);
        EXPECT_EQ(entry("1"), "") << "device 1 wrote last at 0 s";
        EXPECT_NE(entry("2"), "") << "device 2's entry is its own: written at 3 s";
        co_await until(9500ms);
        // Device 2's entry was written at 3 s, so it has ended by 8 s.
        EXPECT_EQ(entry("2"), "");
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // The sweep runs as long as the checks do.
    auto raced = [&]() -> boost::asio::awaitable<void> {
        std::vector<std::string> names{"tarnwisp_cache"};
        auto sweep = redis::sweep_field_lifetimes(store, std::move(names));
        // `||` finishes when the body does and cancels the sweep, which otherwise runs without
        // end.
        co_await (body() || std::move(sweep));
    };
    // Thirty seconds gives the 9.5 s schedule room on a slow machine.
    test::run_async(raced(), 30s);
}

}  // namespace
}  // namespace quorvex::tarnwisp
