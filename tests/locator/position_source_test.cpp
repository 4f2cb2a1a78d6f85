// The road from decoded sources to stored positions, on a real redis-server.
#include "locator/position_source.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "height_datum/height_datum.hpp"
#include "locator/locate.hpp"
#include "locator/site_fixture.hpp"
#include "optimizer/white_list.hpp"
#include "redis/events.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::locator {
namespace {

using test::run_async;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

db::PositionSource fix(std::uint64_t mac, std::int64_t ts, float x, float height = 0) {
    db::PositionSource source;
    source.pd = site::position_at(x, 0, height, ts, mac);
    source.pd.located_by = 3;
    source.pd.reliability = 2;
    source.moving = true;
    return source;
}

class LocateSources : public ::testing::Test {
protected:
    void TearDown() override {
        optimizer::WHITE_LIST.store(optimizer::WhiteList{});
        height_datum::install_height_datums({});
    }
    std::vector<std::uint64_t> run(std::vector<db::PositionSource> sources) {
        return run_async(locate_sources(store, false, std::move(sources)));
    }
    std::string hget(const std::string& key, std::uint64_t field) {
        return server.cli({"HGET", "ps:" + key, std::to_string(field)});
    }

    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 4};
    redis::Store store{pool, "ps"};
    site::Installed installed{{site::region(1, site::box(-500, -500, 500, 500), 9, ConstraintKind::gnss)}};
};

TEST_F(LocateSources, StationsWhiteListAndOrder) {
    EXPECT_THAT(run({}), IsEmpty());
    EXPECT_EQ(server.cli({"DBSIZE"}), "0");

    height_datum::HeightDatum station;
    station.mac = 900;
    station.position = site::at(0, 0, 10.0f);
    height_datum::install_height_datums(height_datum::index_height_datums({station}));
    optimizer::WHITE_LIST.store(optimizer::WhiteList({1}));

    // The station is served whatever the white list says; device 2 is not
    // admitted; device 1's two reports are located in order.
    auto located = run({fix(900, 1000, 0, 12.5f), fix(1, 1000, 0), fix(2, 1000, 0), fix(1, 2000, 2)});
    EXPECT_THAT(located, ElementsAre(1u, 1u));
    EXPECT_THAT(hget("height_datum_delta", 900), ::testing::HasSubstr(R"("delta":2.5)"));
    EXPECT_EQ(hget("position_cache", 900), "");
    EXPECT_EQ(hget("position_cache", 2), "");
    EXPECT_EQ(hget("position_data", 2), "");
    // The second report saw the first one's cache: the kind held a second time.
    EXPECT_THAT(hget("position_cache", 1), ::testing::HasSubstr(R"("count":3)"));
    EXPECT_THAT(hget("position_data", 1), ::testing::HasSubstr(R"("ts":2000)"));

    // A late report is located to nothing: not listed, nothing saved for it.
    EXPECT_THAT(run({fix(1, 1500, 4)}), IsEmpty());
    EXPECT_THAT(hget("position_data", 1), ::testing::HasSubstr(R"("ts":2000)"));
}

// With position events asked for, each located position goes to the event
// stream as the very text the store keeps for it, once, in the device's order;
// a late report sends none.
TEST_F(LocateSources, EachStoredPositionIsSentOnceAsItsOwnText) {
    auto receiver = redis::sse_broadcast().subscribe();
    const auto events = [&receiver] {
        std::vector<std::string> texts;
        while (auto event = receiver.try_receive()) {
            if (const auto* item = std::get_if<redis::SseEvent>(&*event)) {
                EXPECT_EQ(item->id, 0u);
                texts.emplace_back(item->data.begin(), item->data.end());
            }
        }
        return texts;
    };
    EXPECT_THAT(run_async(locate_sources(store, true, {fix(7, 1000, 0)})), ElementsAre(7u));
    const std::string first = hget("position_data", 7);
    EXPECT_THAT(first, ::testing::HasSubstr(R"("ts":1000)"));
    EXPECT_THAT(events(), ElementsAre(first));

    EXPECT_THAT(run_async(locate_sources(store, true, {fix(7, 2000, 2), fix(7, 1500, 3)})), ElementsAre(7u));
    const std::string second = hget("position_data", 7);
    EXPECT_THAT(second, ::testing::HasSubstr(R"("ts":2000)"));
    EXPECT_THAT(events(), ElementsAre(second));
}

TEST_F(LocateSources, DistinctDevicesSideBySideEachInItsOrder) {
    // Twelve devices, each with two reports, the second list half repeating
    // the first with later times, and a station's report in the middle.
    height_datum::HeightDatum station;
    station.mac = 900;
    station.position = site::at(0, 0, 10.0f);
    height_datum::install_height_datums(height_datum::index_height_datums({station}));
    std::vector<db::PositionSource> sources;
    std::vector<std::uint64_t> expected;
    for (std::uint64_t mac = 1; mac <= 12; ++mac) {
        sources.push_back(fix(mac, 1000, static_cast<float>(mac)));
        expected.push_back(mac);
    }
    sources.push_back(fix(900, 1000, 0, 11.0f));
    for (std::uint64_t mac = 12; mac >= 1; --mac) {
        sources.push_back(fix(mac, 2000, static_cast<float>(mac) + 2));
        expected.push_back(mac);
    }

    EXPECT_THAT(run(std::move(sources)), ::testing::ElementsAreArray(expected));
    EXPECT_THAT(hget("height_datum_delta", 900), ::testing::HasSubstr(R"("delta":1)"));
    for (std::uint64_t mac = 1; mac <= 12; ++mac) {
        SCOPED_TRACE(mac);
        EXPECT_THAT(hget("position_cache", mac), ::testing::HasSubstr(R"("count":3)"));
        EXPECT_THAT(hget("position_data", mac), ::testing::HasSubstr(R"("ts":2000)"));
    }

    // Without a station between them too, a device's reports keep their
    // order among the others': the even devices' second report is older than
    // their first, so it is late and located to nothing.
    std::vector<db::PositionSource> mixed;
    std::vector<std::uint64_t> located_first;
    for (std::uint64_t mac = 1; mac <= 12; ++mac) {
        const bool even = mac % 2 == 0;
        mixed.push_back(fix(mac, even ? 3500 : 4000, static_cast<float>(mac) + 4));
        if (even) mixed.push_back(fix(mac, 3000, static_cast<float>(mac) + 5));
        located_first.push_back(mac);
    }
    EXPECT_THAT(run(std::move(mixed)), ::testing::ElementsAreArray(located_first));
    for (std::uint64_t mac = 1; mac <= 12; ++mac) {
        SCOPED_TRACE(mac);
        EXPECT_THAT(hget("position_data", mac), ::testing::HasSubstr(mac % 2 ? R"("ts":4000)" : R"("ts":3500)"));
    }
}

}  // namespace
}  // namespace quorvex::locator
