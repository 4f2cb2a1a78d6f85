// Gateway messages: reading and dispatch without the network, then the
// gateway-record update and the side tasks against a real redis-server.
#include "kqnb/message.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "height_datum/height_datum.hpp"
#include "kqnb/nb_frames.hpp"
#include "kqnb/parse_7e.hpp"
#include "mqtt/gateway_link.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"

namespace quorvex::kqnb {
namespace {

using namespace frames;
using test::run_async;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Copies the bytes one for one into a string, so an event's JSON payload can be compared as text.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds one report item: a cmd 100 object whose data is the hex text of a tm7e frame. The frame
// wraps command byte 3 and a mode-3 fix at 22500000 and 113900000 millionths. frame's default
// address 258 is the mac that the report sources are expected to carry.
std::string report_item() {
    return R"({"cmd":100,"data":")" + hex(frame(3, mode3(22500000, 113900000, 2, 0))) + R"("})";
}

// The id is the segment just before the last slash, starting after the slash before it or at the
// start of the topic. "kq/up/sgw/" ends in a slash, so it gives "sgw". "/x" gives an empty id, and
// a topic with no slash gives none.
TEST(NbMessage, GatewayIdIsTheSegmentBeforeTheLastSlash) {
    EXPECT_EQ(gateway_id("kq/up/sgw/G1/ack"), std::optional<std::string_view>("G1"));
    EXPECT_EQ(gateway_id("kq/up/sgw/"), std::optional<std::string_view>("sgw"));
    EXPECT_EQ(gateway_id("G1/"), std::optional<std::string_view>("G1"));
    EXPECT_EQ(gateway_id("a//"), std::optional<std::string_view>(""));
    EXPECT_EQ(gateway_id("/x"), std::optional<std::string_view>(""));
    EXPECT_EQ(gateway_id("no-slash"), std::nullopt);
}

// One leading plus and leading zeros are accepted. A minus, a space, a trailing character, a
// second plus or anything past UINT64_MAX gives nullopt. Hex digits may be either case. Empty text
// decodes to an empty vector, while odd length or a non-hex digit gives nullopt.
TEST(NbMessage, DecimalNumbersAndHexText) {
    EXPECT_EQ(parse_decimal_u64("42"), 42u);
    EXPECT_EQ(parse_decimal_u64("+42"), 42u);
    EXPECT_EQ(parse_decimal_u64("00042"), 42u);
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-42", "42a", " 42", "18446744073709551616", "++1"}) {
        EXPECT_EQ(parse_decimal_u64(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(decode_hex("7eA0ff"), (std::vector<std::uint8_t>{0x7E, 0xA0, 0xFF}));
    EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(decode_hex("7e0"), std::nullopt);
    EXPECT_EQ(decode_hex("7g"), std::nullopt);
}

// Each notice gets the same event id. Its data has sorted keys and the gateway id from the topic,
// and status and type are written as null when the item lacks them.
TEST(NbMessage, NoticesBecomeEventsWithSortedKeys) {
    auto plan = plan_nb_message("kq/up/sgw/G1/ack", R"([{"cmd":2,"type":1},{"cmd":5,"status":-3,"type":0},{"cmd":4}])",
                                nullptr);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->events.size(), 3u);
    EXPECT_EQ(plan->events[0].id, db::event_id("kq2-nb"));
    EXPECT_EQ(text_of(plan->events[0].data), R"({"cmd":2,"id":"G1","status":null,"type":1})");
    EXPECT_EQ(text_of(plan->events[1].data), R"({"cmd":5,"id":"G1","status":-3,"type":0})");
    EXPECT_EQ(text_of(plan->events[2].data), R"({"cmd":4,"id":"G1","status":null,"type":null})");
    // Notices add nothing to the report sources.
    EXPECT_TRUE(plan->sources.empty());

    // Without a "/" there is no gateway: notices and answers do nothing, reports still count.
    auto bare = plan_nb_message("G1", "[{\"cmd\":2},{\"cmd\":11}," + report_item() + "]", nullptr);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->events.empty());
    EXPECT_TRUE(bare->updates.empty());
    // The single report is read from its own frame, so it yields a source even when the topic
    // names no gateway.
    EXPECT_EQ(bare->sources.size(), 1u);
}

// The payload mixes two good reports and a cmd 11 answer. It also holds cmd 100 items with no
// data, odd-length hex and non-hex text, plus a cmd 7. Two cmd 65535 requests follow: one with
// valid parameters, and one whose data decodes to the unfinished JSON "{x".
TEST(NbMessage, AnswersReportsAndSendMessageRequests) {
    const std::string params = R"({"mqtt":[{"topic":"t/1","data":"hi"}]})";
    const std::vector<std::uint8_t> params_bytes(params.begin(), params.end());
    std::string payload = "[";
    payload += report_item();
    payload += R"(,{"cmd":11,"base":{"hw_ver":"h","sw_ver":"s"}},)"
               R"({"cmd":100},{"cmd":100,"data":"7"},{"cmd":100,"data":"zz"},{"cmd":7},)"
               R"({"cmd":65535,"data":")";
    payload += hex(params_bytes);
    payload += R"("},)"
               R"({"cmd":65535,"data":")";
    payload += hex({'{', 'x'});
    payload += R"("},)";
    payload += report_item();
    payload += ']';
    auto plan = plan_nb_message("kq/up/sgw/G1/ack", payload, nullptr);
    ASSERT_TRUE(plan);
    // Only the two readable reports give sources. The broken cmd 100 items are dropped without
    // refusing the message.
    ASSERT_EQ(plan->sources.size(), 2u);
    EXPECT_EQ(plan->sources[0].pd.mac, 258u);
    // The cmd 11 answer is the only update, keyed by the gateway id from the topic.
    ASSERT_EQ(plan->updates.size(), 1u);
    EXPECT_EQ(plan->updates[0].first, "G1");
    EXPECT_EQ(plan->updates[0].second.cmd, 11u);
    // The request whose data decodes to "{x" is not JSON, so only one send-message request
    // remains.
    ASSERT_EQ(plan->messages.size(), 1u);
    ASSERT_TRUE(plan->messages[0].mqtt);
    EXPECT_EQ(plan->messages[0].mqtt->front().topic, "t/1");

    // A bare object instead of an array is refused. So is an array in which any item's cmd is a
    // string, even when the other items are good.
    EXPECT_FALSE(plan_nb_message("a/b", R"({"cmd":3})", nullptr));
    EXPECT_FALSE(plan_nb_message("a/b", R"([{"cmd":3},{"cmd":"3"}])", nullptr));
    // Ill-formed UTF-8 is replaced, not a reason to refuse the message.
    auto repaired = plan_nb_message("a/G/b", "[{\"cmd\":3,\"info\":{\"name\":\"h\xff\"}}]", nullptr);
    ASSERT_TRUE(repaired);
    ASSERT_EQ(repaired->updates.size(), 1u);
    // The stray 0xFF byte becomes the three-byte UTF-8 form of the replacement character.
    EXPECT_EQ(repaired->updates[0].second.info->name, std::optional<std::string>("h\xEF\xBF\xBD"));
}

// Runs against a real redis-server. The store prefix "nb" puts gateway records in the hash
// nb:nb_gateways, with the gateway id as the field.
class NbGatewayStore : public ::testing::Test {
protected:
    // Clears the installed height datums, so a test that installs them leaves none behind for the
    // next.
    void TearDown() override { height_datum::install_height_datums({}); }

    // An absent field reads as empty text; the checks and waits below rely on this.
    std::string stored(const std::string& id) { return server.cli({"HGET", "nb:nb_gateways", id}); }
    // Drives the update coroutine to completion and hands back its result.
    util::Result<void> update(const std::string& id, Input answer) {
        return run_async(update_nb_gateway(store, id, std::move(answer)));
    }

    test::RedisServer server;
    // A pool of two connections speaking RESP3, as selected in the URL query.
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    redis::Store store{pool, "nb"};
};

// The stored record keeps its own id, gets a fresh timestamp and takes the answer's base. Its mqtt
// and info blocks, absent from the answer, are left as stored.
TEST_F(NbGatewayStore, AnswerMergedIntoTheStoredRecord) {
    server.cli({"HSET", "nb:nb_gateways", "G1",
                R"({"id":"other","timestamp":5,"mqtt":{"url":"u","port":1,"client":"c","user":"u","qos":0,"pub_topic":"x"},)"
                R"("info":{"name":"hall","position":null}})"});
    Input answer;
    answer.cmd = 3;
    answer.base = NbBase{"h", "s", std::nullopt};
    // Milliseconds since the epoch taken before the update, so the refreshed timestamp must be at
    // least this.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(update("G1", answer));
    const auto record = read_nb_gateway(stored("G1"));
    ASSERT_TRUE(record) << stored("G1");
    EXPECT_EQ(record->id, "other") << "the stored id stays";
    EXPECT_GE(record->timestamp, before);
    EXPECT_EQ(record->base, answer.base);
    ASSERT_TRUE(record->mqtt);
    EXPECT_EQ(record->mqtt->pub_topic, std::optional<std::string>("x"));
    EXPECT_EQ(record->info->name, std::optional<std::string>("hall"));

    // An unreadable record gives way to one built from the answer alone.
    server.cli({"HSET", "nb:nb_gateways", "G2", R"({"id":"G2"})"});
    Input info_only;
    info_only.info = NbInfo{std::string("new"), std::nullopt};
    ASSERT_TRUE(update("G2", info_only));
    // The rebuilt record takes the hash field as its id and writes every block key, null where the
    // answer had no block.
    EXPECT_THAT(stored("G2"), ::testing::MatchesRegex(
                                  R"(\{"id":"G2","timestamp":[0-9]+,"base":null,"mqtt":null,"net_if":null,"wifi":null,)"
                                  R"("cat1":null,"freq":null,"power":null,"info":\{"name":"new","position":null\},"sensor":null\})"));
}

// The key holds a plain string, so the hash read fails. The update must report the failure and
// leave the string untouched.
TEST_F(NbGatewayStore, AFailedReadWritesNothingAndReportsTheError) {
    server.cli({"SET", "nb:nb_gateways", "not a hash"});
    Input answer;
    answer.base = NbBase{"h", "s", std::nullopt};
    EXPECT_FALSE(update("G1", answer));
    EXPECT_EQ(server.cli({"GET", "nb:nb_gateways"}), "not a hash");
}

// The gateway id, read as a decimal number, picks the datum with that mac. A height of 125 gives
// delta 2.5 against datum 7, which stands at 10, and 12.5 against datum 42, which stands at 0.
// Both fit 12.5 minus the datum's height.
TEST_F(NbGatewayStore, SensorHeightFeedsTheDatumNamedByTheGatewayId) {
    std::vector<height_datum::HeightDatum> datums(2);
    datums[0].mac = 7;
    datums[0].position = db::Position3d{22.5, 113.9, 10.0};
    datums[1].mac = 42;
    datums[1].position = db::Position3d{22.5, 113.9, 0.0};
    height_datum::install_height_datums(height_datum::index_height_datums(datums));

    Input answer;
    answer.cmd = 3;
    answer.sensor = NbSensor{125};
    ASSERT_TRUE(update("7", answer));
    EXPECT_THAT(server.cli({"HGET", "nb:height_datum_delta", "7"}), HasSubstr(R"("delta":2.5)"));
    EXPECT_THAT(stored("7"), HasSubstr(R"("sensor":{"high":125})"));

    // "-42" and "42a" do not parse as decimals, and "8" names no datum. The sensor block is still
    // stored for each of them.
    for (const char* id : {"-42", "42a", "8"}) {
        ASSERT_TRUE(update(id, answer));
        EXPECT_THAT(stored(id), HasSubstr(R"("sensor":{"high":125})"));
    }
    EXPECT_EQ(server.cli({"HGET", "nb:height_datum_delta", "42"}), "") << "no datum named by -42 or 42a";
    // A leading plus is accepted, so "+42" names datum 42.
    ASSERT_TRUE(update("+42", answer));
    EXPECT_THAT(server.cli({"HGET", "nb:height_datum_delta", "42"}), HasSubstr(R"("delta":12.5)"));
}

// Two updates of the same gateway start at once, each bringing a different block. If their
// read-merge-write steps interleaved, the later write would drop the other's block. Each of the
// twenty rounds uses a fresh id.
TEST_F(NbGatewayStore, UpdatesOfOneGatewayTakeTurnsSoNoBlockIsLost) {
    for (int round = 0; round < 20; ++round) {
        std::string id = "G";
        id += std::to_string(round);
        Input base;
        base.base = NbBase{"h", "s", std::nullopt};
        Input power;
        power.power = NbPower{round};
        auto first = test::start_async(update_nb_gateway(store, id, base));
        auto second = test::start_async(update_nb_gateway(store, id, power));
        ASSERT_TRUE(first.get().value());
        ASSERT_TRUE(second.get().value());
        const auto record = read_nb_gateway(stored(id));
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->base) << id;
        EXPECT_TRUE(record->power) << id;
    }
}

// The side tasks are posted to the executor and finish after the call returns, which is why the
// checks below poll with wait_until.
TEST_F(NbGatewayStore, MessageSideTasksReachTheStore) {
    const NbContext context{store, test::test_io().get_executor()};
    // Empty and non-JSON payloads give no sources.
    EXPECT_FALSE(parse_nb_7e_records(context, "kq/up/sgw/G9/ack", ""));
    EXPECT_FALSE(parse_nb_7e_records(context, "kq/up/sgw/G9/ack", "not json"));

    // The custom frame's data is eight zero bytes followed by four floats in host byte order. The
    // floats are expected back as a JSON array under the frame's address, 42.
    Bytes custom(8, 0);
    for (float value : {1.5f, 2.0f, -1.0f, 0.25f}) {
        std::uint8_t raw[4];
        std::memcpy(raw, &value, 4);
        custom.insert(custom.end(), raw, raw + 4);
    }
    const std::string payload = R"([{"cmd":11,"power":{"val":-3}},{"cmd":100,"data":")" +
                                hex(frame(17, custom, 42)) + R"("},)" + report_item() + "]";
    // Only the report item gives a source. The cmd 17 frame goes to custom data and the cmd 11
    // answer goes to the gateway record.
    auto sources = parse_nb_7e_records(context, "kq/up/sgw/G9/ack", payload);
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 1u);
    EXPECT_EQ(sources->front().pd.mac, 258u);
    ASSERT_TRUE(test::wait_until([&] { return !stored("G9").empty(); }));
    EXPECT_THAT(stored("G9"), HasSubstr(R"("power":{"val":-3})"));
    ASSERT_TRUE(test::wait_until([&] { return !server.cli({"HGET", "nb:custom_data", "42"}).empty(); }));
    EXPECT_EQ(server.cli({"HGET", "nb:custom_data", "42"}), "[1.5,2.0,-1.0,0.25]");

    // Answers only: no sources. The update still runs; it is awaited here so
    // that no task outlives the store.
    EXPECT_FALSE(parse_nb_7e_records(context, "kq/up/sgw/G9/ack", R"([{"cmd":3,"power":{"val":4}}])"));
    ASSERT_TRUE(test::wait_until([&] { return stored("G9").find(R"("power":{"val":4})") != std::string::npos; }));
}

}  // namespace
}  // namespace quorvex::kqnb
