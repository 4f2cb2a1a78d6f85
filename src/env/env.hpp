#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "db/coords.hpp"
#include "json/record.hpp"
#include "env/rssi_settings.hpp"
#include "util/result.hpp"

namespace quorvex::env {

// The whole configuration of the process, read once from the environment.
// The field order is the order of the printed line.
struct Env {
    std::string http_port;
    std::optional<std::string> tcp_port;
    std::uint64_t tcp_timeout_s = 0;
    std::optional<std::string> udp_port;
    std::optional<std::string> mqtt_uri;
    std::string db_uri;  // "|"-separated history stores
    std::string redis_uri;
    std::string redis_db;  // namespace of every Redis key and channel
    std::int64_t position_cache_lifetime_s = 0;
    double smooth_distance = 0;
    std::int64_t smooth_max_time_s = 0;
    double smooth_max_distance = 0;
    double smooth_limit_distance = 0;
    std::optional<std::string> agps_mqtt_uri;
    std::optional<std::string> vq_rotate;
    std::optional<std::string> vq_ratio;
    std::optional<std::string> vq_reliabilities;
    bool sse_position = false;
    std::int32_t timezone = 0;  // whole hours from UTC
    bool nb_cmd_query_old = false;
    bool height_datum = false;
    RssiBeaconSettings rssi_settings;
    db::Position2d map_center;  // origin of the local plane in metres
    std::optional<std::string> find_me;
    std::optional<std::string> nops_reliabilities;
    std::optional<std::string> nops_change_count;
    std::optional<std::string> hdop_threshold;
    db::Position2d gnss_offset;  // degrees added to every located position
    std::int64_t rssi_beacon_cache_lifetime_ms = 0;
    std::int64_t enter_static_duration_ms = 0;
    bool operator==(const Env&) const = default;
};

inline constexpr const char* kDefaultRedisUri = "redis://127.0.0.1:6379/?protocol=resp3";

// Reads the 30 variables into a fresh record. A malformed strict number or
// RSSI settings text is an error naming the variable; the first one read wins.
util::Result<Env> load_config();

// "longitude,latitude" from the named variable; anything else, unset and
// non-UTF-8 included, gives the default pair whole.
db::Position2d parse_coord_pair(const char* variable, double default_lat, double default_lon);

// Builds the process-wide record once. After a failure it stays unbuilt and a
// later call tries again.
util::Result<void> init_env();

// Unbuilds the record, so that the next use reads the environment again, as
// the process started. Only tests call it, between cases; the server builds
// the record once and keeps it.
void reset_env_for_tests();

namespace detail {
extern std::atomic<const Env*> built_env;
const Env& build_env();
}  // namespace detail

// The process-wide record; builds it on first use. Start-up calls init_env()
// first, so a failure here is a programming error and aborts. The locator
// reaches it for every position: once built, this is one load and a read.
inline const Env& env() {
    if (const Env* built = detail::built_env.load(std::memory_order_acquire)) [[likely]] {
        return *built;
    }
    return detail::build_env();
}

// The record's one-line text form. Passwords inside URIs print as "***".
void debug_env(std::string& out, const Env& env);

}  // namespace quorvex::env

namespace quorvex::json {

template <>
struct Describe<env::Env> {
    static constexpr std::string_view name = "Env";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"http_port", &env::Env::http_port},
        Field{"tcp_port", &env::Env::tcp_port},
        Field{"tcp_timeout_s", &env::Env::tcp_timeout_s},
        Field{"udp_port", &env::Env::udp_port},
        Field{"mqtt_uri", &env::Env::mqtt_uri},
        Field{"db_uri", &env::Env::db_uri},
        Field{"redis_uri", &env::Env::redis_uri},
        Field{"redis_db", &env::Env::redis_db},
        Field{"position_cache_lifetime_s", &env::Env::position_cache_lifetime_s},
        Field{"smooth_distance", &env::Env::smooth_distance},
        Field{"smooth_max_time_s", &env::Env::smooth_max_time_s},
        Field{"smooth_max_distance", &env::Env::smooth_max_distance},
        Field{"smooth_limit_distance", &env::Env::smooth_limit_distance},
        Field{"agps_mqtt_uri", &env::Env::agps_mqtt_uri},
        Field{"vq_rotate", &env::Env::vq_rotate},
        Field{"vq_ratio", &env::Env::vq_ratio},
        Field{"vq_reliabilities", &env::Env::vq_reliabilities},
        Field{"sse_position", &env::Env::sse_position},
        Field{"timezone", &env::Env::timezone},
        Field{"nb_cmd_query_old", &env::Env::nb_cmd_query_old},
        Field{"height_datum", &env::Env::height_datum},
        Field{"rssi_settings", &env::Env::rssi_settings},
        Field{"map_center", &env::Env::map_center},
        Field{"find_me", &env::Env::find_me},
        Field{"nops_reliabilities", &env::Env::nops_reliabilities},
        Field{"nops_change_count", &env::Env::nops_change_count},
        Field{"hdop_threshold", &env::Env::hdop_threshold},
        Field{"gnss_offset", &env::Env::gnss_offset},
        Field{"rssi_beacon_cache_lifetime_ms", &env::Env::rssi_beacon_cache_lifetime_ms},
        Field{"enter_static_duration_ms", &env::Env::enter_static_duration_ms},
    };
};

}  // namespace quorvex::json
