/*
 * Checks how the position, coordinate and message structs cross JSON. Most read from an object,
 * where unknown keys are skipped and a repeated key is an error, or from an array holding the
 * fields in order; PositionResult takes only an object and carries its PositionData fields at its
 * own top level. Error texts begin with fixed wording that the cases compare by prefix. A
 * position's float fields read null as NaN and write any non-finite value as null, while
 * Position2d, Position3d and VqPositionData refuse null. The tree form used for history rows sorts
 * keys and widens floats to doubles.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "db/coords.hpp"
#include "db/structs.hpp"
#include "json/codec.hpp"
#include "json/tree.hpp"

namespace quorvex::db {
namespace {

// speed is null, which reads as NaN and writes back as null, so the text written back equals this
// one character for character.
const char* kPosition =
    R"({"mac":42,"ts":1000,"located_by":1,"reliability":3,"sos":0,"battery":87,"area":0,"fence":0,)"
    R"("latitude":22.5961,"longitude":113.8701,"height":1.1,"speed":null,"custom_data":[1.5,2.0]})";

// Gives an empty string on success, so the failure messages and prefix comparisons below need no
// branch.
std::string error_of(const util::Result<PositionData>& r) { return r ? "" : r.error().message; }

TEST(PositionData, ReadsObjectAndWritesItBack) {
    auto pd = read_position_data(kPosition);
    ASSERT_TRUE(pd) << pd.error().message;
    EXPECT_EQ(pd->mac, 42u);
    EXPECT_EQ(pd->battery, 87);
    // The double 1.1 is narrowed to float on read; the writer then prints 1.1 again, not the
    // widened 1.100000023841858 that the tree form shows.
    EXPECT_EQ(pd->height, 1.1f);
    EXPECT_TRUE(std::isnan(pd->speed));
    EXPECT_EQ(write_position_data(*pd),
              R"({"mac":42,"ts":1000,"located_by":1,"reliability":3,"sos":0,"battery":87,"area":0,"fence":0,)"
              R"("latitude":22.5961,"longitude":113.8701,"height":1.1,"speed":null,"custom_data":[1.5,2.0]})");
}

TEST(PositionData, ReadRules) {
    struct Case {
        std::string json;
        std::string error;  // empty: reads
    };
    // The eight integer fields, shared so each case below varies only the float fields and the
    // array.
    const std::string head = R"({"mac":1,"ts":2,"located_by":3,"reliability":4,"sos":0,"battery":5,"area":0,"fence":0,)";
    // Messages may end with a line and column, so only the prefix is compared. A duplicate is
    // reported at the colon after the second key, column 15 of {"mac":1,"mac":2}, and a missing
    // field at the closing brace, column 9 of {"mac":1}. Out-of-range integers are value errors; a
    // number with a fraction or exponent is a type error for an integer field, even 5.0, and 2^64,
    // one above the u64 maximum, is taken as a float. Twelve array elements are too few; fourteen
    // leave trailing characters.
    const Case cases[] = {
        // null coordinates are NaN; a latitude written as an integer is a float.
        {head + R"("latitude":null,"longitude":22,"height":null,"speed":1,"custom_data":null})", ""},
        // An extra key is skipped whatever its value.
        {head + R"("x":{"y":[1,{"z":null}]},"latitude":1,"longitude":2,"height":3,"speed":4,"custom_data":[]})", ""},
        {head + R"("latitude":1,"longitude":2,"height":3,"speed":4,"custom_data":[1,null]})", ""},
        {R"({"mac":1,"mac":2})", "duplicate field `mac` at line 1 column 15"},
        {R"({"mac":1})", "missing field `ts` at line 1 column 9"},
        {head + R"("latitude":1,"longitude":2,"height":3,"speed":4})", "missing field `custom_data`"},
        {R"({"mac":1,"ts":2,"located_by":3,"reliability":4,"sos":0,"battery":256})",
         "invalid value: integer `256`, expected u8"},
        {R"({"battery":5.0})", "invalid type: floating point `5.0`, expected u8"},
        {R"({"mac":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"mac":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"area":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"mac":null})", "invalid type: null, expected u64"},
        {R"({"sos":"1"})", "invalid type: string \"1\", expected u8"},
        {R"("pd")", "invalid type: string \"pd\", expected struct PositionData"},
        {R"(7)", "invalid type: integer `7`, expected struct PositionData"},
        {R"([1,2,3,4,5,6,7,8,9,10,11,12])", "invalid length 12, expected struct PositionData with 13 elements"},
        {R"([1,2,3,4,5,6,7,8,9,10,11,12,[],0])", "trailing characters"},
        {R"({"mac":1,})", "trailing comma"},
        {R"({"mac":1)", "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        auto r = read_position_data(c.json);
        // An empty expected error means the text must read; on failure the message shows the error
        // it gave instead.
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.json << ": " << error_of(r);
        } else {
            EXPECT_EQ(error_of(r).substr(0, c.error.size()), c.error) << c.json;
        }
    }
}

// The array form gives the thirteen fields in column order, so the null in ninth place is latitude
// and reads as NaN.
TEST(PositionData, ArrayFormAndNonFiniteValues) {
    auto pd = read_position_data(R"([42,1000,1,3,0,87,0,0,null,113.5,1.0,2.0,[0.5]])");
    ASSERT_TRUE(pd) << pd.error().message;
    EXPECT_TRUE(std::isnan(pd->latitude));
    EXPECT_EQ(pd->custom_data, std::vector<float>{0.5f});

    // Infinity and NaN, whether in a field or inside custom_data, are written as null, as the
    // still-NaN latitude is.
    pd->height = std::numeric_limits<float>::infinity();
    pd->custom_data = {std::numeric_limits<float>::quiet_NaN()};
    std::string text = write_position_data(*pd);
    EXPECT_NE(text.find(R"("latitude":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("height":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("custom_data":[null])"), std::string::npos);
    // What is written stays readable, with NaN where a non-finite value stood.
    auto back = read_position_data(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(std::isnan(back->height));
    ASSERT_EQ(back->custom_data.size(), 1u);
    EXPECT_TRUE(std::isnan(back->custom_data[0]));
}

// Only pd, moving and restarted are required; nops, hdop, rssi_beacons and vq_pds may be absent or
// null, and both read as empty.
TEST(PositionSource, OptionalAndRequiredFields) {
    const std::string pd = R"({"mac":42,"ts":1000,"located_by":1,"reliability":3,"sos":0,"battery":87,"area":0,)"
                           R"("fence":0,"latitude":22.5961,"longitude":113.8701,"height":null,"speed":null,"custom_data":[]})";
    auto list = read_position_sources("[{\"pd\":" + pd + ",\"moving\":true,\"restarted\":false}," +
                                      "{\"pd\":" + pd +
                                      ",\"moving\":false,\"nops\":null,\"hdop\":null,\"restarted\":true,"
                                      "\"rssi_beacons\":null,\"vq_pds\":null}]");
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    for (const auto& s : *list) {
        EXPECT_FALSE(s.nops || s.hdop || s.rssi_beacons || s.vq_pds);
    }
    // debug_text shows NaN floats as NaN and empty optionals as None.
    EXPECT_EQ(debug_text((*list)[0]),
              "PositionSource { pd: PositionData { mac: 42, ts: 1000, located_by: 1, reliability: 3, sos: 0, "
              "battery: 87, area: 0, fence: 0, latitude: 22.5961, longitude: 113.8701, height: NaN, speed: NaN, "
              "custom_data: [] }, moving: true, nops: None, hdop: None, restarted: false, rssi_beacons: None, "
              "vq_pds: None }");

    struct Case {
        std::string json;
        std::string error;
    };
    // A repeated key is a duplicate even when its first value was null. Inside vq_pds a null
    // latitude is an error, unlike the position's own floats. The array form needs all seven
    // fields, and the list itself must be a JSON array.
    const Case cases[] = {
        {"[{\"pd\":" + pd + ",\"moving\":true}]", "missing field `restarted`"},
        {R"([{"restarted":true}])", "missing field `pd`"},
        {"[{\"pd\":" + pd + R"(,"moving":true,"restarted":false,"nops":1,"nops":2}])", "duplicate field `nops`"},
        {"[{\"pd\":" + pd + R"(,"moving":true,"restarted":false,"nops":null,"nops":2}])", "duplicate field `nops`"},
        {"[{\"pd\":" + pd + R"(,"moving":1,"restarted":false}])", "invalid type: integer `1`, expected a boolean"},
        {"[{\"pd\":" + pd +
             R"(,"moving":true,"restarted":false,"vq_pds":[{"map_id":1,"longitude":1,"latitude":null,"height":0,"located_by":34,"reliability":2}]}])",
         "invalid type: null, expected f64"},
        {"[[" + pd + ",true,null,null,false,null]]", "invalid length 6, expected struct PositionSource with 7 elements"},
        {R"({"pd":1})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto r = read_position_sources(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.json;
    }

    // Array form with every optional present: rssi_beacons mixes an array element with an object
    // whose extra key is skipped, and the vq_pds object also carries an unknown key.
    auto full = read_position_sources("[[" + pd +
                                      R"(,true,5,2,false,[[7,90,-60],{"rssi":-70,"mac":8,"battery":1,"extra":[]}],)"
                                      R"([{"map_id":1,"longitude":1.5,"latitude":2,"height":3,"located_by":34,"reliability":2,"x":0}]]])");
    ASSERT_TRUE(full) << full.error().message;
    const auto& s = (*full)[0];
    EXPECT_EQ(s.nops, 5);
    ASSERT_TRUE(s.rssi_beacons);
    // The object {"rssi":-70,"mac":8,"battery":1} equals RssiBeacon{8, 1, -70}, so the braced
    // order is mac, battery, rssi.
    EXPECT_EQ((*s.rssi_beacons)[1], (RssiBeacon{8, 1, -70}));
    ASSERT_TRUE(s.vq_pds);
    EXPECT_EQ(debug_text((*s.vq_pds)[0]),
              "VqPositionData { map_id: 1, longitude: 1.5, latitude: 2.0, height: 3.0, located_by: 34, reliability: 2 }");
}

// The PositionData fields are written at the top level, then via and updated_at; untouched integer
// fields write as 0, and height and speed as null, so their default is non-finite.
TEST(PositionResult, WritesFlatAndReadsBack) {
    PositionResult result;
    result.pd.mac = 7;
    result.pd.ts = 5;
    result.pd.latitude = 22.5;
    result.pd.longitude = 113.5;
    result.via = {{22.4, 113.4, 1.5f, 4}};
    result.updated_at = 6;
    const std::string text = write_position_result(result);
    EXPECT_EQ(text,
              R"({"mac":7,"ts":5,"located_by":0,"reliability":0,"sos":0,"battery":0,"area":0,"fence":0,)"
              R"("latitude":22.5,"longitude":113.5,"height":null,"speed":null,"custom_data":[],)"
              R"("via":[{"latitude":22.4,"longitude":113.4,"height":1.5,"ts":4}],"updated_at":6})");
    auto back = read_position_result(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->pd.mac, 7u);
    EXPECT_EQ(back->via.size(), 1u);
    EXPECT_EQ(back->updated_at, 6);

    // An empty via writes as [] and reads back as empty, not as a missing field.
    result.via.clear();
    auto empty_via = read_position_result(write_position_result(result));
    ASSERT_TRUE(empty_via);
    EXPECT_TRUE(empty_via->via.empty());
}

TEST(PositionResult, ReadRules) {
    const std::string pd = R"("mac":7,"ts":5,"located_by":0,"reliability":0,"sos":0,"battery":0,"area":0,"fence":0,)"
                           R"("latitude":null,"longitude":113.5,"height":null,"speed":null,"custom_data":[])";
    struct Case {
        std::string json;
        std::string error;
    };
    // A key named pd is only an unknown key here, since the position fields sit at the top level.
    // A null latitude inside via reads. A missing via is reported before a missing ts, and a
    // repeated mac is caught though it belongs to the flattened part.
    const Case cases[] = {
        {"{" + pd + R"(,"via":[],"updated_at":1,"pd":{"a":1},"name":"x"})", ""},
        {"{" + pd + R"(,"via":[{"latitude":null,"longitude":1,"height":1,"ts":1}],"updated_at":1})", ""},
        {R"({"mac":1,"updated_at":1})", "missing field `via`"},
        {"{" + pd + R"(,"via":[]})", "missing field `updated_at`"},
        {"{" + pd + R"(,"mac":8,"via":[],"updated_at":1})", "duplicate field `mac`"},
        {"{" + pd + R"(,"via":[],"via":[],"updated_at":1})", "duplicate field `via`"},
        {"{" + pd + R"(,"via":null,"updated_at":1})", "invalid type: null, expected a sequence"},
        {"{" + pd + R"(,"via":[[1,2,3]],"updated_at":1})",
         "invalid length 3, expected struct PositionPath with 4 elements"},
        {R"({"via":[],"updated_at":1,"mac":1})", "missing field `ts`"},
        {"[1]", "invalid type: sequence, expected struct PositionResult"},
    };
    for (const auto& c : cases) {
        auto r = read_position_result(c.json);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.json;
        }
    }
}

TEST(Coordinates, ReadRulesAndForms) {
    using json::from_json;
    struct Case {
        std::string json;
        std::string error;
    };
    // Position2d reads an object in any key order with unknown keys skipped, or an array of
    // latitude then longitude, and every accepted case equals {22.54, 114.05}. A string or null is
    // a type error; three elements leave trailing characters.
    const Case p2[] = {
        {R"({"longitude":114.05,"latitude":22.54})", ""},
        {R"([22.54,114.05])", ""},
        {R"({"latitude":22.54,"longitude":114.05,"name":"gate"})", ""},
        {R"({"latitude":22.54})", "missing field `longitude`"},
        {R"({})", "missing field `latitude`"},
        {R"({"latitude":1,"latitude":2,"longitude":3})", "duplicate field `latitude`"},
        {R"({"latitude":"22","longitude":3})", "invalid type: string \"22\", expected f64"},
        {R"({"latitude":null,"longitude":3})", "invalid type: null, expected f64"},
        {R"([22.54,114.05,3.0])", "trailing characters"},
        {R"([22.54])", "invalid length 1, expected struct Position2d with 2 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct Position2d"},
    };
    for (const auto& c : p2) {
        auto r = from_json<Position2d>(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.json << ": " << r.error().message;
            EXPECT_EQ(*r, (Position2d{22.54, 114.05}));
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.json;
        }
    }
    // Position3d needs its height, so two elements are one too few.
    auto p3 = from_json<Position3d>("[22.54,114.05]");
    ASSERT_FALSE(p3);
    EXPECT_THAT(p3.error().message, testing::StartsWith("invalid length 2, expected struct Position3d with 3 elements"));

    // Each of the three points may be in array or object form; the output writes each as an object
    // with latitude, longitude, height.
    auto t = from_json<Triangle3d>(R"([[1,2,3],{"latitude":1,"longitude":2,"height":3},[4,5,6]])");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(json::to_json(*t),
              R"([{"latitude":1.0,"longitude":2.0,"height":3.0},{"latitude":1.0,"longitude":2.0,"height":3.0},)"
              R"({"latitude":4.0,"longitude":5.0,"height":6.0}])");
    // Exactly three points are taken; two or four fail.
    EXPECT_FALSE(from_json<Triangle3d>("[[1,2,3],[4,5,6]]"));
    EXPECT_FALSE(from_json<Triangle3d>("[[1,2,3],[4,5,6],[1,2,3],[1,2,3]]"));
    auto obj = from_json<Triangle3d>(R"({"a":1})");
    ASSERT_FALSE(obj);
    EXPECT_THAT(obj.error().message, testing::StartsWith("invalid type: map, expected tuple struct Triangle3d"));
    auto trailing = from_json<Position2d>("[1,2] x");
    ASSERT_FALSE(trailing);
    // Column 7 of "[1,2] x" is the x.
    EXPECT_EQ(trailing.error().message, "trailing characters at line 1 column 7");

    // A NaN height writes as null, which Position3d cannot read back.
    EXPECT_EQ(json::to_json(Position3d{90.5, 1, kNaN}), R"({"latitude":90.5,"longitude":1.0,"height":null})");
    EXPECT_FALSE(from_json<Position3d>(json::to_json(Position3d{90.5, 1, kNaN})));
    EXPECT_EQ(json::debug_text(Position2d{22.596192358944826, 113.87007494845723}),
              "Position2d { latitude: 22.596192358944826, longitude: 113.87007494845723 }");
    // dump_tree orders keys alphabetically, unlike to_json's field order.
    EXPECT_EQ(json::dump_tree(json::to_tree(Position3d{1, 2, 3})), R"({"height":3.0,"latitude":1.0,"longitude":2.0})");
}

TEST(Messages, ReadAndWrite) {
    // Unknown keys, here topic with any value, are skipped, and the output writes mac then data;
    // the array form is [mac, data].
    auto item = json::from_json<SendMessageItem>(R"({"data":[1,2],"topic":{"id":[true,null]},"mac":5})");
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(json::to_json(*item), R"({"mac":5,"data":[1,2]})");
    EXPECT_TRUE(json::from_json<SendMessageItem>("[5,[1,2]]"));

    struct Case {
        const char* json;
        const char* error;
    };
    // data holds u8 values, so 256 and -1 are out of range; mac must be an integer, and data an
    // array rather than a string. The u64 maximum itself reads, as checked below.
    const Case cases[] = {
        {"[5]", "invalid length 1, expected struct SendMessageItem with 2 elements"},
        {R"({"mac":1,"mac":2,"data":[]})", "duplicate field `mac`"},
        {R"({})", "missing field `mac`"},
        {R"({"mac":1})", "missing field `data`"},
        {R"({"mac":1,"data":[256]})", "invalid value: integer `256`, expected u8"},
        {R"({"mac":1,"data":[-1]})", "invalid value: integer `-1`, expected u8"},
        {R"({"mac":1.0,"data":[]})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"mac":1,"data":"ab"})", "invalid type: string \"ab\", expected a sequence"},
    };
    for (const auto& c : cases) {
        auto r = json::from_json<SendMessageItem>(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message.substr(0, std::string(c.error).size()), c.error) << c.json;
    }
    EXPECT_TRUE(json::from_json<SendMessageItem>(R"({"mac":18446744073709551615,"data":[]})"));

    // tcp given as null and mqtt left out both read as empty, while an empty udp list is present
    // and empty.
    auto params = read_send_message_params(R"({"tcp":null,"udp":[]})");
    ASSERT_TRUE(params);
    EXPECT_FALSE(params->tcp);
    ASSERT_TRUE(params->udp);
    EXPECT_TRUE(params->udp->empty());
    EXPECT_FALSE(params->mqtt);
    // In the MQTT item data is a string, so an array of bytes is refused.
    EXPECT_FALSE(json::from_json<SendMessageItemMqtt>(R"({"topic":"t","data":[1,2]})"));
    auto mqtt = json::from_json<SendMessageItemMqtt>(R"({"topic":"t","data":"hi"})");
    ASSERT_TRUE(mqtt);
    EXPECT_EQ(mqtt->data, "hi");

    EXPECT_EQ(write_send_message_items({{1, {}}, {2, {255}}}), R"([{"mac":1,"data":[]},{"mac":2,"data":[255]}])");
    EXPECT_EQ(write_send_message_items({}), "[]");
    EXPECT_EQ(write_send_event_item({7, {1, 2}}), R"({"id":7,"data":[1,2]})");
    // A string, a number and null each fail with a message naming SendEventItem.
    for (const char* bad : {R"("x")", "3", "null"}) {
        auto r = read_send_event_item(bad);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("expected struct SendEventItem"), std::string::npos) << bad;
    }
    // The expected value packs the six characters' codes with the first as the most significant
    // byte: 'k' is 0x6b and the last, 'd', is 0x64.
    EXPECT_EQ(event_id("kq2-od"), 0x6b71322d6f64u);
}

TEST(HistoryRows, TreeForms) {
    using namespace std::chrono;
    // 123456 µs gives dt 123 and -500 µs gives -1, the same flooring to whole milliseconds as the
    // RowBinary dt column.
    std::vector<RawBinData> raw = {
        {system_clock::time_point(duration_cast<system_clock::duration>(microseconds(123456))), "UDP 127.0.0.1:9",
         {0x7E, 0x00, 0xFF}},
        {system_clock::time_point(duration_cast<system_clock::duration>(microseconds(-500))), "t", {}},
    };
    EXPECT_EQ(json::dump_tree(to_tree(raw)),
              R"([{"data":[126,0,255],"dt":123,"tag":"UDP 127.0.0.1:9"},{"data":[],"dt":-1,"tag":"t"}])");
    // The float 0.3f is widened to double in the tree, hence 0.30000001192092896; NaN becomes
    // null.
    EXPECT_EQ(json::dump_tree(to_tree(std::vector<HeightDatumValue>{{1, 2, 0.3f}, {3, 4, kNaNf}})),
              R"([{"height":0.30000001192092896,"mac":1,"ts":2},{"height":null,"mac":3,"ts":4}])");

    // Only height and latitude are set, so longitude and speed keep their non-finite default and
    // print as null, while the other fields print 0 or [].
    PositionData pd;
    pd.height = 1.1f;
    pd.latitude = 1;
    const std::string tree = json::dump_tree(to_tree(std::vector<PositionData>{pd}));
    EXPECT_EQ(tree,
              R"([{"area":0,"battery":0,"custom_data":[],"fence":0,"height":1.100000023841858,"latitude":1.0,)"
              R"("located_by":0,"longitude":null,"mac":0,"reliability":0,"sos":0,"speed":null,"ts":0}])");
    // The second argument indents each level by that many spaces, with keys still sorted.
    EXPECT_EQ(json::dump_tree(nlohmann::json::parse(R"({"b":[1,{}],"a":[]})"), 2),
              "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace quorvex::db
