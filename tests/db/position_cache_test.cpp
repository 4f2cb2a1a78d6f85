// The per-device cache record in its JSON form.
#include "db/position_cache.hpp"

#include <gtest/gtest.h>

#include "json/codec.hpp"

namespace quorvex::db {
namespace {

TEST(PositionCacheJson, WrittenInFieldOrderReadInAnyOrder) {
    PositionCache cache;
    cache.located_by = 21;
    cache.position.mac = 5;
    cache.position.ts = 1000;
    cache.position.latitude = 22.5;
    cache.position.longitude = 113.9;
    cache.position.height = 1.5f;
    cache.count = 2;
    cache.stair_id = 7;
    cache.region_id = 3;
    cache.hdop = 9;
    const std::string text =
        R"({"located_by":21,"position":{"mac":5,"ts":1000,"located_by":0,"reliability":0,"sos":0,"battery":0,)"
        R"("area":0,"fence":0,"latitude":22.5,"longitude":113.9,"height":1.5,"speed":null,"custom_data":[]},)"
        R"("count":2,"stair_id":7,"region_id":3,"nops":null,"hdop":9,"static_start_ts":0})";
    EXPECT_EQ(json::to_json(cache), text);

    auto read = json::from_json<PositionCache>(
        R"({"extra":1,"region_id":3,"stair_id":7,"count":2,"position":{"mac":5,"ts":1000,"located_by":0,)"
        R"("reliability":0,"sos":0,"battery":0,"area":0,"fence":0,"latitude":null,"longitude":null,"height":1.5,)"
        R"("speed":null,"custom_data":[]},"located_by":21})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->count, 2);
    EXPECT_FALSE(read->nops);
    EXPECT_FALSE(read->hdop);
    EXPECT_EQ(read->static_start_ts, 0);
    EXPECT_TRUE(std::isnan(read->position.latitude));
    // Without one of the five required keys, or with one twice, the record is unreadable.
    EXPECT_FALSE(json::from_json<PositionCache>(R"({"located_by":1,"position":{},"stair_id":0,"region_id":0})"));
    EXPECT_FALSE(json::from_json<PositionCache>(text.substr(0, text.size() - 1) + R"(,"count":3})"));
}

}  // namespace
}  // namespace quorvex::db
