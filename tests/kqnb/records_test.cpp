// The gateway protocol's JSON: strict reading of a whole message, the stored
// gateway record written with every key, and the block-by-block merge.
#include "kqnb/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvex::kqnb {
namespace {

// A base block with only its two required keys.
constexpr const char* kBase = R"({"hw_ver":"h1","sw_ver":"s1"})";
// A net block, used directly as wifi and nested inside cat1 to show that cat1 wants these keys at
// its own level.
constexpr const char* kNet = R"({"state":"up","mac":[0,255],"ip":"10.0.0.2","gw":"10.0.0.1","mask":"255.0.0.0"})";

std::string array_of(const std::string& item) { return "[" + item + "]"; }

// cmd must be a plain unsigned integer up to 4294967295, written once and never as a float. Known
// blocks need their required keys and in-range numbers: mac bytes 0–255, port up to 65535, and
// signed 32-bit val and type. A sensor height must be an integer, and a position needs a height.
// Unknown keys are ignored, and null blocks are accepted.
TEST(NbRecords, MessageArraysAcceptedOrRejectedWhole) {
    struct Case {
        std::string item;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"cmd":3})", true},
        {R"({"cmd":65535})", true},
        {R"({"cmd":4294967295})", true},
        {R"({})", false},
        {R"({"cmd":3.0})", false},
        {R"({"cmd":3e0})", false},
        {R"({"cmd":-1})", false},
        {R"({"cmd":4294967296})", false},
        {R"({"cmd":3,"cmd":3})", false},
        {R"({"cmd":3,"base":{"hw_ver":"h"}})", false},
        {R"({"cmd":3,"base":{"hw_ver":"h","sw_ver":"s","extra":[1,{"x":2}]},"unknown":true})", true},
        {R"({"cmd":3,"base":null,"type":null,"status":-7})", true},
        {std::string(R"({"cmd":3,"wifi":)") + kNet + "}", true},
        {R"({"cmd":3,"wifi":{"state":"up","mac":[256],"ip":"","gw":"","mask":""}})", false},
        {R"({"cmd":3,"wifi":{"state":"up","mac":[-1],"ip":"","gw":"","mask":""}})", false},
        {R"({"cmd":3,"cat1":{"state":"up","mac":[],"ip":"","gw":"","mask":"","static_ip":1,"csq":"","ccid":"","cimi":"","gsn":"","apn":"","x":0}})", true},
        {std::string(R"({"cmd":3,"cat1":{"net":)") + kNet + R"(,"csq":"","ccid":"","cimi":"","gsn":"","apn":""}})", false},
        {R"({"cmd":3,"mqtt":{"url":"u","port":65536,"client":"c","user":"u","qos":0}})", false},
        {R"({"cmd":3,"power":{"val":-2147483648}})", true},
        {R"({"cmd":3,"power":{"val":2147483648}})", false},
        {R"({"cmd":3,"sensor":{"high":1.5}})", false},
        {R"({"cmd":3,"type":2147483648})", false},
        {R"({"cmd":3,"info":{"position":{"latitude":1,"longitude":2}}})", false},
        {R"({"cmd":3,"info":{}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        // One bad item spoils its neighbours too.
        std::string items = R"([{"cmd":2},)";
        items += c.item;
        items += ']';
        const auto read = read_inputs(items);
        EXPECT_EQ(read.has_value(), c.accepted);
        if (read) {
            EXPECT_EQ(read->size(), 2u);
        }
    }
    // A bare object is refused, while an empty array reads as zero items.
    EXPECT_FALSE(read_inputs(R"({"cmd":3})"));
    EXPECT_TRUE(read_inputs("[]"));
}

// Blocks and fields the item lacks read as empty optionals, and data is kept as the raw hex text.
TEST(NbRecords, InputFieldsAsRead) {
    const auto read = read_inputs(array_of(R"({"cmd":3,"base":{"hw_ver":"h","sw_ver":"s"},"status":-7,"data":"7e"})"));
    ASSERT_TRUE(read);
    const Input& item = read->front();
    EXPECT_EQ(item.cmd, 3u);
    ASSERT_TRUE(item.base);
    EXPECT_EQ(item.base->hw_ver, "h");
    EXPECT_FALSE(item.base->kind);
    EXPECT_EQ(item.status, std::optional<std::int32_t>(-7));
    EXPECT_FALSE(item.type);
    EXPECT_EQ(item.data, std::optional<std::string>("7e"));
}

// Every block key is written in a fixed order, with null for each absent block.
TEST(NbRecords, GatewayWrittenWithEveryKeyInOrder) {
    NbGateway gateway;
    gateway.id = "G1";
    gateway.timestamp = 1700000000000;
    EXPECT_EQ(serialize_nb_gateway(gateway),
              R"({"id":"G1","timestamp":1700000000000,"base":null,"mqtt":null,"net_if":null,"wifi":null,)"
              R"("cat1":null,"freq":null,"power":null,"info":null,"sensor":null})");

    // A position height of 3 is written as 3.0, and absent fields inside a block, such as name and
    // static_ip, are written as null.
    gateway.info = NbInfo{std::nullopt, db::Position3d{22.5, 113.9, 3}};
    gateway.sensor = NbSensor{125};
    gateway.cat1 = NbNetStateCat1{"up", {1, 2}, "ip", "gw", "mask", std::nullopt, "csq", "ccid", "cimi", "gsn", "apn"};
    gateway.freq = NbFreq{{1, 2}, 2};
    const std::string text = serialize_nb_gateway(gateway);
    EXPECT_THAT(text, ::testing::HasSubstr(
                          R"("cat1":{"state":"up","mac":[1,2],"ip":"ip","gw":"gw","mask":"mask","static_ip":null,)"
                          R"("csq":"csq","ccid":"ccid","cimi":"cimi","gsn":"gsn","apn":"apn"})"));
    EXPECT_THAT(text, ::testing::HasSubstr(
                          R"("info":{"name":null,"position":{"latitude":22.5,"longitude":113.9,"height":3.0}},)"
                          R"("sensor":{"high":125}})"));
    EXPECT_EQ(serialize_nb_info(*gateway.info), R"({"name":null,"position":{"latitude":22.5,"longitude":113.9,"height":3.0}})");
    EXPECT_EQ(serialize_nb_sensor(*gateway.sensor), R"({"high":125})");

    // What is written reads back the same.
    const auto back = read_nb_gateway(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, gateway);
}

// id and timestamp are required, and the timestamp must be an integer. A repeated key refuses the
// text, while the blocks may be left out.
TEST(NbRecords, StoredTextsThatAreNoGateway) {
    EXPECT_FALSE(read_nb_gateway(R"({"id":"G1"})"));
    EXPECT_FALSE(read_nb_gateway(R"({"id":"G1","timestamp":1,"timestamp":2})"));
    EXPECT_FALSE(read_nb_gateway(R"({"id":"G1","timestamp":1,"base":null,"base":null})"));
    EXPECT_FALSE(read_nb_gateway(R"({"id":"G1","timestamp":1.5})"));
    EXPECT_TRUE(read_nb_gateway(R"({"id":"G1","timestamp":1})"));
}

// Merging replaces each block present in the answer as a whole and keeps absent ones, and it never
// changes the stored id. A present mqtt block takes its pub_topic from the third argument.
TEST(NbRecords, MergeReplacesPresentBlocksWholeAndPointsMqttAtTheServer) {
    NbGateway gateway;
    gateway.id = "stored-id";
    gateway.base = NbBase{"h0", "s0", std::string("k0")};
    gateway.mqtt = NbMqtt{"u", 1883, "c", "user", 0, std::string("kq/down/sgw")};
    gateway.info = NbInfo{std::string("hall"), std::nullopt};
    gateway.power = NbPower{5};

    Input answer;
    answer.cmd = 3;
    answer.base = NbBase{"h1", "s1", std::nullopt};
    answer.info = NbInfo{};
    merge_answer(gateway, answer, std::string("down/topic"));
    EXPECT_EQ(gateway.base, (NbBase{"h1", "s1", std::nullopt})) << "no merging inside a block";
    EXPECT_EQ(gateway.info, NbInfo{}) << "an info without name clears the name";
    EXPECT_EQ(gateway.power, NbPower{5});
    EXPECT_EQ(gateway.mqtt->pub_topic, std::optional<std::string>("kq/down/sgw")) << "absent block: kept as stored";
    EXPECT_EQ(gateway.id, "stored-id");

    Input mqtt_answer;
    // The answer's own pub_topic is ignored. Its other fields, such as port 1884, are taken.
    mqtt_answer.mqtt = NbMqtt{"broker", 1884, "gw", "u2", 1, std::string("their/topic")};
    merge_answer(gateway, mqtt_answer, std::string("down/topic"));
    EXPECT_EQ(gateway.mqtt->pub_topic, std::optional<std::string>("down/topic"));
    EXPECT_EQ(gateway.mqtt->port, 1884);
    // With no topic given, an mqtt block from an answer ends up with no pub_topic.
    merge_answer(gateway, mqtt_answer, std::nullopt);
    EXPECT_FALSE(gateway.mqtt->pub_topic) << "no gateway broker: null";
}

}  // namespace
}  // namespace quorvex::kqnb
