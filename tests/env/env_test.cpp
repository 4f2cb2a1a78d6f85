#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "env/env.hpp"

namespace quorvex::env {
namespace {

constexpr const char* kVariables[] = {
    "QXD_HTTP_PORT",
    "QXD_TCP_PORT",
    "QXD_TCP_TIMEOUT_S",
    "QXD_UDP_PORT",
    "QXD_MQTT_URI",
    "QXD_DB_URI",
    "QXD_REDIS_URI",
    "QXD_REDIS_DB",
    "QXD_POSITION_CACHE_LIFETIME_S",
    "QXD_SMOOTH_DISTANCE",
    "QXD_SMOOTH_MAX_TIME_S",
    "QXD_SMOOTH_MAX_DISTANCE",
    "QXD_SMOOTH_LIMIT_DISTANCE",
    "QXD_AGPS_MQTT_URI",
    "QXD_VQ_ROTATE",
    "QXD_VQ_RATIO",
    "QXD_VQ_RELIABILITIES",
    "QXD_SSE_POSITION",
    "QXP_TIMEZONE",
    "QXD_NB_CMD_QUERY_OLD",
    "QXD_HEIGHT_DATUM",
    "QXD_RSSI_SETTINGS",
    "QXD_MAP_CENTER",
    "QXD_GNSS_OFFSET",
    "QXD_FIND_ME",
    "QXD_NOPS_RELIABILITIES",
    "QXD_NOPS_CHANGE_COUNT",
    "QXD_MIN_HDOP",
    "QXD_RSSI_BEACON_CACHE_LIFETIME_MS",
    "QXD_ENTER_STATIC_DURATION_MS",
};

// Every test starts from an environment with none of the variables set and
// leaves the environment as it found it.
class EnvTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < std::size(kVariables); ++i) {
            if (saved_[i]) {
                setenv(kVariables[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kVariables[i]);
            }
        }
    }

    static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

    static Env load() {
        auto config = load_config();
        if (!config) {
            ADD_FAILURE() << config.error().message;
            return Env{};
        }
        return *config;
    }

    static std::string line(const Env& e) {
        std::string out;
        debug_env(out, e);
        return out;
    }

private:
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(EnvTest, DefaultLine) {
    const std::string expected =
        "Env { http_port: \"7200\", tcp_port: None, tcp_timeout_s: 20, udp_port: None, mqtt_uri: None, "
        "db_uri: \"\", redis_uri: \"redis://127.0.0.1:6379/?protocol=resp3\", redis_db: \"quorvex\", "
        "position_cache_lifetime_s: 7200, smooth_distance: 10.0, smooth_max_time_s: 10, smooth_max_distance: 15.0, "
        "smooth_limit_distance: 50.0, agps_mqtt_uri: None, vq_rotate: None, vq_ratio: None, vq_reliabilities: None, "
        "sse_position: true, timezone: 8, nb_cmd_query_old: false, height_datum: false, "
        "rssi_settings: RssiBeaconSettings { conditions: [(2, -85), (1, -78)], "
        "reliability_thresholds: [-85, -78, -70], max_reliability: 3 }, "
        "map_center: Position2d { latitude: 22.596192358944826, longitude: 113.87007494845723 }, "
        "find_me: None, nops_reliabilities: None, nops_change_count: None, hdop_threshold: None, "
        "gnss_offset: Position2d { latitude: 0.0, longitude: 0.0 }, "
        "rssi_beacon_cache_lifetime_ms: 3000, enter_static_duration_ms: 5000 }";
    EXPECT_EQ(line(load()), expected);
}

TEST_F(EnvTest, EveryVariableReachesItsField) {
    set("QXD_HTTP_PORT", "8080");
    set("QXD_TCP_PORT", "7201");
    set("QXD_TCP_TIMEOUT_S", "30");
    set("QXD_UDP_PORT", "7202");
    set("QXD_MQTT_URI", "mqtt://broker:1883");
    set("QXD_DB_URI", "clickhouse://ch:8123");
    set("QXD_REDIS_URI", "redis://10.0.0.1:6379");
    set("QXD_REDIS_DB", "site7");
    set("QXD_POSITION_CACHE_LIFETIME_S", "60");
    set("QXD_SMOOTH_DISTANCE", "1.5");
    set("QXD_SMOOTH_MAX_TIME_S", "3");
    set("QXD_SMOOTH_MAX_DISTANCE", "2.5");
    set("QXD_SMOOTH_LIMIT_DISTANCE", "1e16");
    set("QXD_AGPS_MQTT_URI", "mqtt://agps");
    set("QXD_VQ_ROTATE", "1:30");
    set("QXD_VQ_RATIO", "1:2");
    set("QXD_VQ_RELIABILITIES", "1:3");
    set("QXD_SSE_POSITION", "false");
    set("QXP_TIMEZONE", "-3");
    set("QXD_NB_CMD_QUERY_OLD", "true");
    set("QXD_HEIGHT_DATUM", "true");
    set("QXD_RSSI_SETTINGS", "3:-90;-90,-80;2");
    set("QXD_MAP_CENTER", "114.05,22.54");
    set("QXD_GNSS_OFFSET", "0.00001,-0.5");
    set("QXD_FIND_ME", "7203");
    set("QXD_NOPS_RELIABILITIES", "4:1");
    set("QXD_NOPS_CHANGE_COUNT", "2");
    set("QXD_MIN_HDOP", "5");
    set("QXD_RSSI_BEACON_CACHE_LIFETIME_MS", "1500");
    set("QXD_ENTER_STATIC_DURATION_MS", "-1");
    const std::string expected =
        "Env { http_port: \"8080\", tcp_port: Some(\"7201\"), tcp_timeout_s: 30, udp_port: Some(\"7202\"), "
        "mqtt_uri: Some(\"mqtt://broker:1883\"), db_uri: \"clickhouse://ch:8123\", "
        "redis_uri: \"redis://10.0.0.1:6379\", redis_db: \"site7\", position_cache_lifetime_s: 60, "
        "smooth_distance: 1.5, smooth_max_time_s: 3, smooth_max_distance: 2.5, smooth_limit_distance: 1e16, "
        "agps_mqtt_uri: Some(\"mqtt://agps\"), vq_rotate: Some(\"1:30\"), vq_ratio: Some(\"1:2\"), "
        "vq_reliabilities: Some(\"1:3\"), sse_position: false, timezone: -3, nb_cmd_query_old: true, "
        "height_datum: true, rssi_settings: RssiBeaconSettings { conditions: [(3, -90)], "
        "reliability_thresholds: [-90, -80], max_reliability: 2 }, "
        "map_center: Position2d { latitude: 22.54, longitude: 114.05 }, find_me: Some(\"7203\"), "
        "nops_reliabilities: Some(\"4:1\"), nops_change_count: Some(\"2\"), hdop_threshold: Some(\"5\"), "
        "gnss_offset: Position2d { latitude: -0.5, longitude: 1e-5 }, rssi_beacon_cache_lifetime_ms: 1500, "
        "enter_static_duration_ms: -1 }";
    EXPECT_EQ(line(load()), expected);
}

TEST_F(EnvTest, TextAndOptionalKeepEmptyValues) {
    set("QXD_HTTP_PORT", "");
    set("QXD_UDP_PORT", "");
    set("QXD_REDIS_DB", "a\"b\\c\td\n");
    Env e = load();
    EXPECT_EQ(e.http_port, "");
    EXPECT_EQ(e.udp_port, std::optional<std::string>(""));
    std::string printed = line(e);
    EXPECT_NE(printed.find("http_port: \"\", "), std::string::npos) << printed;
    EXPECT_NE(printed.find("udp_port: Some(\"\"), "), std::string::npos) << printed;
    EXPECT_NE(printed.find(R"(redis_db: "a\"b\\c\td\n", )"), std::string::npos) << printed;
}

TEST_F(EnvTest, LenientNumbersFallBackSilently) {
    struct Case {
        const char* variable;
        const char* text;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"QXD_TCP_TIMEOUT_S", "+30", 30},
        {"QXD_TCP_TIMEOUT_S", "-1", 20},
        {"QXD_TCP_TIMEOUT_S", "-0", 20},
        {"QXD_TCP_TIMEOUT_S", "abc", 20},
        {"QXD_TCP_TIMEOUT_S", " 30", 20},
        {"QXD_TCP_TIMEOUT_S", "18446744073709551616", 20},
        {"QXD_TCP_TIMEOUT_S", "", 20},
        {"QXP_TIMEZONE", "-5", -5},
        {"QXP_TIMEZONE", "+9", 9},
        {"QXP_TIMEZONE", "2147483648", 8},
        {"QXP_TIMEZONE", "-2147483648", -2147483648LL},
        {"QXP_TIMEZONE", "9h", 8},
        {"QXP_TIMEZONE", "+", 8},
        {"QXD_RSSI_BEACON_CACHE_LIFETIME_MS", "9223372036854775807", 9223372036854775807LL},
        {"QXD_RSSI_BEACON_CACHE_LIFETIME_MS", "1.5", 3000},
        {"QXD_ENTER_STATIC_DURATION_MS", "0", 0},
        {"QXD_ENTER_STATIC_DURATION_MS", "5 000", 5000},
        {"QXD_ENTER_STATIC_DURATION_MS", "-9223372036854775809", 5000},
    };
    for (const auto& c : cases) {
        set(c.variable, c.text);
        Env e = load();
        const std::string_view v = c.variable;
        const std::int64_t got = v == "QXD_TCP_TIMEOUT_S"              ? static_cast<std::int64_t>(e.tcp_timeout_s)
                                 : v == "QXP_TIMEZONE"                 ? e.timezone
                                 : v == "QXD_ENTER_STATIC_DURATION_MS" ? e.enter_static_duration_ms
                                                                       : e.rssi_beacon_cache_lifetime_ms;
        EXPECT_EQ(got, c.expected) << c.variable << "=\"" << c.text << '"';
        unsetenv(c.variable);
    }
    set("QXD_TCP_TIMEOUT_S", "18446744073709551615");
    EXPECT_EQ(load().tcp_timeout_s, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(EnvTest, YesNoIsExactlyTrue) {
    EXPECT_TRUE(load().sse_position);
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"TRUE", false}, {"True", false}, {"1", false},
        {"yes", false}, {"", false},     {"true ", false},
    };
    for (const auto& [text, expected] : cases) {
        set("QXD_SSE_POSITION", text);
        set("QXD_NB_CMD_QUERY_OLD", text);
        set("QXD_HEIGHT_DATUM", text);
        Env e = load();
        EXPECT_EQ(e.sse_position, expected) << '"' << text << '"';
        EXPECT_EQ(e.nb_cmd_query_old, expected) << '"' << text << '"';
        EXPECT_EQ(e.height_datum, expected) << '"' << text << '"';
    }
}

TEST_F(EnvTest, CoordinatePairIsLongitudeCommaLatitude) {
    const db::Position2d centre{22.596192358944826, 113.87007494845723};
    const std::pair<const char*, db::Position2d> cases[] = {
        {"114.05,22.54", {22.54, 114.05}},
        {"-0.5,+1e1", {10.0, -0.5}},
        {"114.05, 22.54", centre},
        {"114.05 ,22.54", centre},
        {"114.05,22.54,", centre},
        {"114.05", centre},
        {",22.54", centre},
        {"114.05,", centre},
        {"1,2,3", centre},
        {"east,22.54", centre},
        {"", centre},
    };
    for (const auto& [text, expected] : cases) {
        set("QXD_MAP_CENTER", text);
        EXPECT_EQ(load().map_center, expected) << '"' << text << '"';
        EXPECT_EQ(parse_coord_pair("QXD_MAP_CENTER", 1.0, 2.0),
                  (expected == centre ? db::Position2d{1.0, 2.0} : expected))
            << '"' << text << '"';
    }
    set("QXD_GNSS_OFFSET", "0.001,0.002");
    EXPECT_EQ(load().gnss_offset, (db::Position2d{0.002, 0.001}));
    set("QXD_GNSS_OFFSET", "0.001;0.002");
    EXPECT_EQ(load().gnss_offset, (db::Position2d{0.0, 0.0}));
}

TEST_F(EnvTest, StrictNumbersReadOrFail) {
    set("QXD_SMOOTH_DISTANCE", "1e3");
    EXPECT_EQ(load().smooth_distance, 1000.0);
    set("QXD_SMOOTH_DISTANCE", "inf");
    Env e = load();
    EXPECT_EQ(e.smooth_distance, std::numeric_limits<double>::infinity());
    EXPECT_NE(line(e).find("smooth_distance: inf, "), std::string::npos);
    set("QXD_SMOOTH_DISTANCE", "NaN");
    e = load();
    EXPECT_TRUE(std::isnan(e.smooth_distance));
    EXPECT_NE(line(e).find("smooth_distance: NaN, "), std::string::npos);
    set("QXD_SMOOTH_DISTANCE", "-0");
    EXPECT_NE(line(load()).find("smooth_distance: -0.0, "), std::string::npos);
    unsetenv("QXD_SMOOTH_DISTANCE");
    set("QXD_POSITION_CACHE_LIFETIME_S", "-7");
    EXPECT_EQ(load().position_cache_lifetime_s, -7);
    unsetenv("QXD_POSITION_CACHE_LIFETIME_S");

    struct Case {
        const char* variable;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"QXD_SMOOTH_DISTANCE", "10 m", "invalid value for QXD_SMOOTH_DISTANCE: invalid float literal"},
        {"QXD_SMOOTH_DISTANCE", "", "invalid value for QXD_SMOOTH_DISTANCE: cannot parse float from empty string"},
        {"QXD_SMOOTH_MAX_DISTANCE", "0x1p3", "invalid value for QXD_SMOOTH_MAX_DISTANCE: invalid float literal"},
        {"QXD_SMOOTH_LIMIT_DISTANCE", " 50", "invalid value for QXD_SMOOTH_LIMIT_DISTANCE: invalid float literal"},
        {"QXD_POSITION_CACHE_LIFETIME_S", "2h",
         "invalid value for QXD_POSITION_CACHE_LIFETIME_S: invalid digit found in string"},
        {"QXD_POSITION_CACHE_LIFETIME_S", "",
         "invalid value for QXD_POSITION_CACHE_LIFETIME_S: cannot parse integer from empty string"},
        {"QXD_POSITION_CACHE_LIFETIME_S", "9223372036854775808",
         "invalid value for QXD_POSITION_CACHE_LIFETIME_S: number too large to fit in target type"},
        {"QXD_SMOOTH_MAX_TIME_S", "-9223372036854775809",
         "invalid value for QXD_SMOOTH_MAX_TIME_S: number too small to fit in target type"},
        {"QXD_SMOOTH_MAX_TIME_S", "10.0", "invalid value for QXD_SMOOTH_MAX_TIME_S: invalid digit found in string"},
        {"QXD_RSSI_SETTINGS", "2;-85;3", "invalid value for QXD_RSSI_SETTINGS: condition \"2\" has no ':'"},
    };
    for (const auto& c : cases) {
        set(c.variable, c.text);
        auto config = load_config();
        ASSERT_FALSE(config) << c.variable << "=\"" << c.text << '"';
        EXPECT_EQ(config.error().message, c.error);
        unsetenv(c.variable);
    }
}

TEST_F(EnvTest, FirstMalformedSettingInReadingOrderWins) {
    set("QXD_RSSI_SETTINGS", "garbage");
    set("QXD_SMOOTH_LIMIT_DISTANCE", "x");
    set("QXD_SMOOTH_DISTANCE", "x");
    set("QXD_POSITION_CACHE_LIFETIME_S", "x");
    const char* order[] = {"QXD_POSITION_CACHE_LIFETIME_S", "QXD_SMOOTH_DISTANCE", "QXD_SMOOTH_LIMIT_DISTANCE",
                           "QXD_RSSI_SETTINGS"};
    for (const char* variable : order) {
        auto config = load_config();
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().message.rfind("invalid value for " + std::string(variable) + ": ", 0), 0u)
            << config.error().message;
        unsetenv(variable);
    }
    EXPECT_TRUE(load_config());
}

TEST_F(EnvTest, InvalidUtf8CountsAsUnset) {
    const Env defaults = load();
    // Malformed in every way a strict setting could be, yet never read.
    for (const std::string bad : {"\xff\xfe", "7\xc0\x80", "\xed\xa0\x80"}) {
        for (const char* name : kVariables) set(name, bad);
        auto config = load_config();
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(*config, defaults) << testing::PrintToString(bad);
        EXPECT_EQ(config->tcp_port, std::nullopt);
    }
}

TEST_F(EnvTest, PrintedLineMasksUriPasswords) {
    set("QXD_MQTT_URI", "mqtt://gw:s3cret@broker:1883/?client_id=qx");
    set("QXD_DB_URI",
        "clickhouse://default:chpass@ch:8123/?cluster=c1|redirect+mqtt://:mqpass@m:1883/?topic=t&password=qpass"
        "|clickhouse://ch2:8123");
    set("QXD_REDIS_URI", "redis://user:r@dis:pw@10.0.0.1:6379/?protocol=resp3");
    set("QXD_AGPS_MQTT_URI", "mqtt://agps:@h:1883");
    set("QXD_VQ_ROTATE", "mqtt://not:a-uri-field@x");
    Env e = load();
    const std::string printed = line(e);
    const char* expected[] = {
        "mqtt_uri: Some(\"mqtt://gw:***@broker:1883/?client_id=qx\"), ",
        "db_uri: \"clickhouse://default:***@ch:8123/?cluster=c1|redirect+mqtt://:***@m:1883/?topic=t&password=***"
        "|clickhouse://ch2:8123\", ",
        "redis_uri: \"redis://user:***@10.0.0.1:6379/?protocol=resp3\", ",
        "agps_mqtt_uri: Some(\"mqtt://agps:@h:1883\"), ",  // an empty password has nothing to hide
        "vq_rotate: Some(\"mqtt://not:a-uri-field@x\"), ",
    };
    for (const char* part : expected) EXPECT_NE(printed.find(part), std::string::npos) << part << "\n" << printed;
    for (const char* secret : {"s3cret", "chpass", "mqpass", "qpass", "r@dis:pw"}) {
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
    }
    // Only the printed line hides them.
    EXPECT_EQ(e.redis_uri, "redis://user:r@dis:pw@10.0.0.1:6379/?protocol=resp3");
    EXPECT_EQ(e.mqtt_uri, std::optional<std::string>("mqtt://gw:s3cret@broker:1883/?client_id=qx"));
}

TEST_F(EnvTest, ProcessRecordIsBuiltOnceAndNeverReread) {
    ASSERT_TRUE(init_env());
    const Env* first = &env();
    const Env before = *first;
    set("QXD_HTTP_PORT", "9999");
    set("QXD_POSITION_CACHE_LIFETIME_S", "malformed");
    EXPECT_TRUE(init_env());
    EXPECT_EQ(&env(), first);
    EXPECT_EQ(env(), before);
}

}  // namespace
}  // namespace quorvex::env
