// The assistance-data client's URI, its message rules and the broadcast
// message, without a broker.
#include "agps/agps_client.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agps/agps_data.hpp"
#include "agps/broadcast.hpp"
#include "parsers/frames.hpp"
#include "parsers/tm7e.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"

namespace quorvex::agps {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using test::hex;

constexpr db::Position2d kCentre{22.596192358944826, 113.87007494845723};
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(AgpsOptions, DefaultEphemerisFilterFromTheMapCentre) {
    const struct {
        db::Position2d centre;
        const char* filter;
    } cases[] = {
        {kCentre, "/EPH/11_58/BDS/#"},
        {{84.9, 0}, "/EPH/0_36/BDS/#"},  // -4 / 5 truncates to 0, not -1
        {{85, 0}, "/EPH/-1_36/BDS/#"},
        {{-90, -180}, "/EPH/34_0/BDS/#"},
        {{0, -0.5}, "/EPH/16_36/BDS/#"},  // -0.5 truncates to 0
        {{0, 179.9}, "/EPH/16_71/BDS/#"},
        {{kNan, kNan}, "/EPH/16_36/BDS/#"},
        // Saturated at the 32-bit ends, and no overflow past them.
        {{1e12, 1e12}, "/EPH/-429496713_429496765/BDS/#"},
        {{-1e12, -1e12}, "/EPH/429496745_-429496693/BDS/#"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_eph_topic(c.centre), c.filter) << c.centre.latitude << " " << c.centre.longitude;
        auto options = agps_mqtt_options("mqtt://broker", c.centre);
        ASSERT_TRUE(options);
        EXPECT_EQ(options->eph_topic, c.filter);
    }
    EXPECT_EQ(ephemeris_prefix("/EPH/11_58/BDS/#"), "/EPH/11_58/BDS/");
    EXPECT_EQ(ephemeris_prefix("/EPH/a/+/#"), "/EPH/a/+/");
    EXPECT_EQ(ephemeris_prefix("#a#b##"), "ab");
}

TEST(AgpsOptions, Period) {
    const struct {
        std::optional<std::string> value;
        std::uint64_t itv;
    } cases[] = {
        {std::nullopt, 30}, {"+45", 45}, {"45", 45}, {"0", 0}, {"-5", 30}, {"4x", 30}, {"", 30}, {"+", 30},
        {"++4", 30}, {" 4", 30}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 30},
    };
    for (const auto& c : cases) EXPECT_EQ(read_itv(c.value), c.itv) << c.value.value_or("<absent>");
    // In the URI the query is form-decoded first: "+" is a blank there, "%2B" the sign.
    EXPECT_EQ(agps_mqtt_options("mqtt://b/?itv=%2B45", kCentre)->itv, 45u);
    EXPECT_EQ(agps_mqtt_options("mqtt://b/?itv=+45", kCentre)->itv, 30u);
    EXPECT_EQ(agps_mqtt_options("mqtt://b/?itv=7&itv=9", kCentre)->itv, 7u);
}

TEST(AgpsOptions, UriParts) {
    auto full = agps_mqtt_options(
        "mqtt://us%41er:p%41ss@127.0.0.1:1900/x?client_id=first&client_id=second&timep_topic=/T&eph_topic=/E/%23"
        "&other=1&timep_topic=/T2",
        kCentre);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->mqtt.host, "127.0.0.1");
    EXPECT_EQ(full->mqtt.port, 1900);
    EXPECT_EQ(full->mqtt.user, "us%41er");  // both exactly as written
    EXPECT_EQ(full->mqtt.password, "p%41ss");
    EXPECT_EQ(full->mqtt.client_id, "first");
    EXPECT_EQ(full->timep_topic, "/T");
    EXPECT_EQ(full->eph_topic, "/E/#");
    EXPECT_EQ(full->itv, 30u);
    EXPECT_EQ(full->mqtt.keep_alive, std::chrono::seconds(5));
    EXPECT_FALSE(full->mqtt.clean_session);
    EXPECT_EQ(full->mqtt.max_incoming_packet, 10240u);
    EXPECT_EQ(full->mqtt.max_outgoing_packet, 10240u);
    EXPECT_EQ(full->mqtt.max_inflight, 100u);
    EXPECT_EQ(full->mqtt.request_capacity, 10u);

    auto plain = agps_mqtt_options("tcp://broker.local", kCentre);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->mqtt.port, 1883);
    EXPECT_FALSE(plain->mqtt.user);
    EXPECT_EQ(plain->timep_topic, "/TIMEP");
    EXPECT_THAT(plain->mqtt.client_id, MatchesRegex("quorvex-agps-[0-9]+"));
    EXPECT_NE(agps_mqtt_options("tcp://broker.local", kCentre)->mqtt.client_id, plain->mqtt.client_id);

    auto user_only = agps_mqtt_options("mqtt://agps@broker", kCentre);
    EXPECT_EQ(user_only->mqtt.user, "agps");
    EXPECT_EQ(user_only->mqtt.password, "");
    EXPECT_FALSE(agps_mqtt_options("mqtt://:secret@broker", kCentre)->mqtt.user);
    // Present but empty: the empty text, not the default.
    EXPECT_EQ(agps_mqtt_options("mqtt://b/?timep_topic=", kCentre)->timep_topic, "");

    for (const char* refused : {"mqtt://:1883", "mqtt:/path", "mqtt://u:secret@:1883/", "not a uri at all",
                                "mqtt://b/?client_id=", "mqtt://b:99999"}) {
        EXPECT_FALSE(agps_mqtt_options(refused, kCentre)) << refused;
    }
    EXPECT_EQ(agps_mqtt_options("mqtt://:1883", kCentre).error().message, "Invalid host");
}

TEST(AgpsStart, BadUrisAndFiltersStartNothingAndNeverShowTheUri) {
    test::LogLines log({"quorvex::agps"}, "%l %v");
    const auto executor = test::test_io().get_executor();
    EXPECT_FALSE(start_agps(executor, std::nullopt, kCentre));
    EXPECT_FALSE(start_agps(executor, std::string(), kCentre));
    EXPECT_TRUE(log.lines().empty());

    EXPECT_FALSE(start_agps(executor, std::string("mqtt://u:secret@:1883/"), kCentre));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error Invalid MQTT URI: Invalid host"});
    EXPECT_FALSE(start_agps(executor, std::string("mqtt://u:secret@127.0.0.1/?client_id="), kCentre));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_THAT(log.lines()[1], testing::StartsWith("error Invalid MQTT URI: "));
    for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("secret")));

    EXPECT_FALSE(start_agps(executor, std::string("mqtt://127.0.0.1:1/?eph_topic=/EPH/%23/x"), kCentre));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"error Invalid MQTT URI: Invalid host", log.lines()[1],
                                                     R"(info Connecting to AGPS MQTT broker at ("127.0.0.1", 1))",
                                                     "error Failed to subscribe mqtt topic"}));
}

TEST(AgpsMessages, StoreRules) {
    const std::string timep = "/EPH/a/T";
    const std::string prefix = "/EPH/a/";
    store_agps_message(timep, "\x01\x02", timep, prefix);
    store_agps_message(timep, "", timep, prefix);  // an empty message keeps the block
    store_agps_message("/EPH/a/x", "", timep, prefix);
    store_agps_message("/EPH/b/x", "\x09", timep, prefix);  // elsewhere
    store_agps_message("/EPH/a", "\x09", timep, prefix);    // the prefix needs its slash
    for (int i = 1; i <= 13; ++i) store_agps_message("/EPH/a/" + std::to_string(i), std::string(1, char(i)), timep, prefix);
    const auto data = agps_snapshot();
    EXPECT_EQ(data->time, hex("01 02"));
    ASSERT_EQ(data->ephemeris.size(), 12u);
    EXPECT_EQ(data->ephemeris.front(), hex("02"));
    EXPECT_EQ(data->ephemeris.back(), hex("0D"));
}

TEST(AgpsBroadcast, Messages) {
    const auto empty = build_agps_broadcast({}, 10240);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->message, R"({"bc":"7E000905FFFFFF139C","cmd":100,"fmt":"hex","src":0,"ver":"v2.0"})");
    EXPECT_EQ(empty->blocks, 0u);
    EXPECT_EQ(empty->frame_size, 9u);

    const auto one = build_agps_broadcast({hex("01 02"), {hex("AA BB CC")}}, 10240);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->message, R"({"bc":"7E000E05FFFFFF130102AABBCCD5","cmd":100,"fmt":"hex","src":0,"ver":"v2.0"})");
    EXPECT_EQ(one->blocks, 1u);
    EXPECT_EQ(one->frame_size, 14u);
}

TEST(AgpsBroadcast, OldestBlocksGoUntilTheMessageFits) {
    kq4g::AgpsSnapshot data;
    data.time = hex("01 02");
    for (std::uint8_t i = 0; i < 12; ++i) data.ephemeris.push_back(std::vector<std::uint8_t>(1000, i));
    const std::size_t room = 10240 - 7 - std::string("kq/down/sgw").size();
    const auto fitted = build_agps_broadcast(data, room);
    ASSERT_TRUE(fitted);
    EXPECT_LE(fitted->message.size(), room);
    EXPECT_EQ(fitted->blocks, 5u);
    EXPECT_EQ(fitted->left_out, 7u);
    const std::string bc = fitted->message.substr(7, 2 * fitted->frame_size);
    std::vector<std::uint8_t> frame;
    for (std::size_t i = 0; i < bc.size(); i += 2) frame.push_back(std::stoi(bc.substr(i, 2), nullptr, 16));
    const auto decoded = parsers::tm7e::parse_tm7e(frame);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->payload.size(), 1u + 2u + 5000u);
    EXPECT_EQ(decoded->payload[3], 7) << "the newest five blocks, oldest of them first";
    EXPECT_EQ(decoded->payload.back(), 11);

    // Room for exactly the time block and nothing more.
    const std::size_t just_time = 52 + 2 * (8 + 1 + 2);
    const auto bare = build_agps_broadcast(data, just_time);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->message.size(), just_time);
    EXPECT_EQ(bare->blocks, 0u);
    EXPECT_FALSE(build_agps_broadcast(data, just_time - 1));
}

}  // namespace
}  // namespace quorvex::agps
