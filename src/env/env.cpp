/*
 * Builds the process-wide configuration record from environment variables and publishes it once
 * through an atomic pointer. load_config reads each variable by one of several policies: text with
 * a default, optional text, lenient numbers that fall back silently, strict numbers and RSSI
 * settings that fail with the variable's name, and flags that only "true" turns on. init_env runs
 * load_config under a mutex with a double check, so threads that race on first use build one
 * record, and that record is never freed. debug_env prints a copy whose URI credentials are
 * masked.
 */
#include "env/env.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "env/config_value.hpp"
#include "json/codec.hpp"
#include "util/keep_until_exit.hpp"
#include "util/url_text.hpp"

namespace quorvex::env {
namespace {

// A variable that is set but empty keeps its empty text; only an unset or non-UTF-8 value takes
// the fallback.
std::string text_setting(const char* variable, std::string_view fallback) {
    return read_variable(variable).value_or(std::string(fallback));
}

// Lenient numbers fall back to their default silently; the default text
// always reads, so an unset variable takes the default number directly.
template <class T>
T lenient_integer(const char* variable, T fallback) {
    auto text = read_variable(variable);
    if (!text) {
        return fallback;
    }
    auto value = parse_integer<T>(*text);
    return value ? *value : fallback;
}

// For example "invalid value for QXD_SMOOTH_DISTANCE: invalid float literal".
util::Error invalid_value(const char* variable, const util::Error& kind) {
    return util::make_error("invalid value for " + std::string(variable) + ": " + kind.message);
}

template <class T>
util::Result<T> strict_integer(const char* variable, T fallback) {
    auto text = read_variable(variable);
    if (!text) {
        return fallback;
    }
    auto value = parse_integer<T>(*text);
    if (!value) {
        return invalid_value(variable, value.error());
    }
    return *value;
}

util::Result<double> strict_float(const char* variable, double fallback) {
    auto text = read_variable(variable);
    if (!text) {
        return fallback;
    }
    auto value = parse_float(*text);
    if (!value) {
        return invalid_value(variable, value.error());
    }
    return *value;
}

// Only the exact text "true" counts as true. "TRUE", "1" or "yes" read as false, and only an unset
// variable takes the fallback.
bool yes_no(const char* variable, bool fallback) {
    auto text = read_variable(variable);
    return text ? *text == "true" : fallback;
}

// Stores a value that was read, or hands its error over; true when read.
template <class T>
bool assign(util::Result<T> read, T& field, util::Error& error) {
    // On failure the field keeps its old value.
    if (!read) {
        error = std::move(read).error();
        return false;
    }
    field = std::move(*read);
    return true;
}

std::mutex build_mutex;

}  // namespace

namespace detail {
std::atomic<const Env*> built_env{nullptr};

// This runs only when env() found no record. init_env either publishes one, which the acquire load
// then sees, or fails, and the process aborts with the message on standard error.
const Env& build_env() {
    if (auto built = init_env(); !built) {
        std::fprintf(stderr, "Error: %s\n", built.error().message.c_str());
        std::abort();
    }
    return *built_env.load(std::memory_order_acquire);
}
}  // namespace detail

util::Result<Env> load_config() {
    Env e;
    util::Error error;
    e.http_port = text_setting("QXD_HTTP_PORT", "7200");
    e.tcp_port = read_variable("QXD_TCP_PORT");
    e.tcp_timeout_s = lenient_integer<std::uint64_t>("QXD_TCP_TIMEOUT_S", 20);
    e.udp_port = read_variable("QXD_UDP_PORT");
    e.mqtt_uri = read_variable("QXD_MQTT_URI");
    e.db_uri = text_setting("QXD_DB_URI", "");
    e.redis_uri = text_setting("QXD_REDIS_URI", kDefaultRedisUri);
    e.redis_db = text_setting("QXD_REDIS_DB", "quorvex");
    // The || chain stops at the first failing read, so later strict variables are never read and
    // error holds only that first failure.
    if (!assign(strict_integer<std::int64_t>("QXD_POSITION_CACHE_LIFETIME_S", 7200), e.position_cache_lifetime_s,
                error) ||
        !assign(strict_float("QXD_SMOOTH_DISTANCE", 10.0), e.smooth_distance, error) ||
        !assign(strict_integer<std::int64_t>("QXD_SMOOTH_MAX_TIME_S", 10), e.smooth_max_time_s, error) ||
        !assign(strict_float("QXD_SMOOTH_MAX_DISTANCE", 15.0), e.smooth_max_distance, error) ||
        !assign(strict_float("QXD_SMOOTH_LIMIT_DISTANCE", 50.0), e.smooth_limit_distance, error)) {
        return error;
    }
    e.agps_mqtt_uri = read_variable("QXD_AGPS_MQTT_URI");
    e.vq_rotate = read_variable("QXD_VQ_ROTATE");
    e.vq_ratio = read_variable("QXD_VQ_RATIO");
    e.vq_reliabilities = read_variable("QXD_VQ_RELIABILITIES");
    e.sse_position = yes_no("QXD_SSE_POSITION", true);
    e.timezone = lenient_integer<std::int32_t>("QXP_TIMEZONE", 8);
    e.nb_cmd_query_old = yes_no("QXD_NB_CMD_QUERY_OLD", false);
    e.height_datum = yes_no("QXD_HEIGHT_DATUM", false);
    if (!assign(parse_rssi_settings("QXD_RSSI_SETTINGS"), e.rssi_settings, error)) {
        return error;
    }
    // The defaults are passed latitude first, matching the parameters, even though the variable's
    // text puts longitude first.
    e.map_center = parse_coord_pair("QXD_MAP_CENTER", 22.596192358944826, 113.87007494845723);
    e.gnss_offset = parse_coord_pair("QXD_GNSS_OFFSET", 0.0, 0.0);
    e.find_me = read_variable("QXD_FIND_ME");
    e.nops_reliabilities = read_variable("QXD_NOPS_RELIABILITIES");
    e.nops_change_count = read_variable("QXD_NOPS_CHANGE_COUNT");
    e.hdop_threshold = read_variable("QXD_MIN_HDOP");
    e.rssi_beacon_cache_lifetime_ms = lenient_integer<std::int64_t>("QXD_RSSI_BEACON_CACHE_LIFETIME_MS", 3000);
    e.enter_static_duration_ms = lenient_integer<std::int64_t>("QXD_ENTER_STATIC_DURATION_MS", 5000);
    return e;
}

db::Position2d parse_coord_pair(const char* variable, double default_lat, double default_lon) {
    const db::Position2d fallback{default_lat, default_lon};
    auto text = read_variable(variable);
    if (!text) {
        return fallback;
    }
    std::string_view pair = *text;
    std::size_t comma = pair.find(',');
    // The text needs exactly one comma: "1,2,3" and "12" both fall back.
    if (comma == std::string_view::npos || pair.find(',', comma + 1) != std::string_view::npos) {
        return fallback;
    }
    // Longitude first, the reverse of Position2d.
    auto longitude = parse_float(pair.substr(0, comma));
    auto latitude = parse_float(pair.substr(comma + 1));
    // If either half fails, both take their defaults; a parsed value is never paired with a
    // default. Blanks around the comma make parse_float fail.
    if (!longitude || !latitude) {
        return fallback;
    }
    return db::Position2d{*latitude, *longitude};
}

util::Result<void> init_env() {
    // This is the fast path without the lock. The acquire load pairs with the release store below,
    // so a reader sees a fully built record.
    if (detail::built_env.load(std::memory_order_acquire) != nullptr) {
        return {};
    }
    std::lock_guard lock(build_mutex);
    // The check is repeated under the lock because another thread may have built the record while
    // this one waited; the mutex orders it, so a relaxed load is enough.
    if (detail::built_env.load(std::memory_order_relaxed) != nullptr) {
        return {};
    }
    auto config = load_config();
    if (!config) {
        // Nothing is stored on failure, so a later call reads the environment again.
        return std::move(config).error();
    }
    // Never freed: readers on any thread may hold references until exit.
    detail::built_env.store(new Env(std::move(*config)), std::memory_order_release);
    return {};
}

void reset_env_for_tests() {
    // This is the same mutex as init_env, so a reset cannot interleave with a build.
    std::lock_guard lock(build_mutex);
    // The record let go is kept, as every record is: a reader may still hold it.
    util::keep_until_exit(std::unique_ptr<const Env>(detail::built_env.exchange(nullptr, std::memory_order_acq_rel)));
}

void debug_env(std::string& out, const Env& env) {
    // The line goes to standard output and into logs collected from it.
    Env shown = env;
    // Only these four URI fields are masked; every other field prints as stored.
    if (shown.mqtt_uri) shown.mqtt_uri = util::mask_uri_credentials(*shown.mqtt_uri);
    shown.db_uri = util::mask_uri_credentials(shown.db_uri);
    shown.redis_uri = util::mask_uri_credentials(shown.redis_uri);
    if (shown.agps_mqtt_uri) shown.agps_mqtt_uri = util::mask_uri_credentials(*shown.agps_mqtt_uri);
    json::append_debug(out, shown);
}

}  // namespace quorvex::env
