#include "env/env.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "env/config_value.hpp"
#include "json/codec.hpp"

namespace quorvex::env {
namespace {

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

bool yes_no(const char* variable, bool fallback) {
    auto text = read_variable(variable);
    return text ? *text == "true" : fallback;
}

// Stores a value that was read, or hands its error over; true when read.
template <class T>
bool assign(util::Result<T> read, T& field, util::Error& error) {
    if (!read) {
        error = std::move(read).error();
        return false;
    }
    field = std::move(*read);
    return true;
}

// The printed line goes to standard output and into logs collected from it,
// so credentials inside URIs are replaced: the password of the user part
// ("redis://user:***@host") and the value of a "password" query key.
std::string mask_password(std::string_view uri) {
    constexpr std::string_view kMask = "***";
    std::string out(uri);
    std::size_t scheme_end = out.find("://");
    if (scheme_end == std::string::npos) {
        return out;
    }
    std::size_t authority_start = scheme_end + 3;
    std::size_t authority_end = std::min(out.find_first_of("/?#", authority_start), out.size());
    std::size_t at = out.rfind('@', authority_end - 1);
    if (at != std::string::npos && at >= authority_start) {
        std::size_t colon = out.find(':', authority_start);
        if (colon < at && colon + 1 < at) {
            out.replace(colon + 1, at - colon - 1, kMask);
        }
    }

    std::size_t query_start = out.find('?', authority_start);
    if (query_start == std::string::npos) {
        return out;
    }
    constexpr std::string_view kKey = "password=";
    std::size_t query_end = std::min(out.find('#', query_start), out.size());
    std::size_t pos = query_start + 1;
    while (pos < query_end) {
        std::size_t pair_end = std::min(out.find('&', pos), query_end);
        std::string_view pair = std::string_view(out).substr(pos, pair_end - pos);
        if (pair.size() > kKey.size() && pair.starts_with(kKey)) {
            std::size_t value_size = pair.size() - kKey.size();
            out.replace(pos + kKey.size(), value_size, kMask);
            query_end = query_end - value_size + kMask.size();
            pair_end = pos + kKey.size() + kMask.size();
        }
        pos = pair_end + 1;
    }
    return out;
}

void mask_optional_uri(std::optional<std::string>& uri) {
    if (uri) {
        *uri = mask_password(*uri);
    }
}

// Each "|"-separated part of the database URI names one store with its own
// credentials.
std::string mask_db_uri(std::string_view db_uri) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t bar = db_uri.find('|', start);
        out += mask_password(db_uri.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (bar == std::string_view::npos) {
            return out;
        }
        out += '|';
        start = bar + 1;
    }
}

std::mutex build_mutex;

}  // namespace

namespace detail {
std::atomic<const Env*> built_env{nullptr};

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
    if (comma == std::string_view::npos || pair.find(',', comma + 1) != std::string_view::npos) {
        return fallback;
    }
    // Longitude first, the reverse of Position2d.
    auto longitude = parse_float(pair.substr(0, comma));
    auto latitude = parse_float(pair.substr(comma + 1));
    if (!longitude || !latitude) {
        return fallback;
    }
    return db::Position2d{*latitude, *longitude};
}

util::Result<void> init_env() {
    if (detail::built_env.load(std::memory_order_acquire) != nullptr) {
        return {};
    }
    std::lock_guard lock(build_mutex);
    if (detail::built_env.load(std::memory_order_relaxed) != nullptr) {
        return {};
    }
    auto config = load_config();
    if (!config) {
        return std::move(config).error();
    }
    // Never freed: readers on any thread may hold references until exit.
    detail::built_env.store(new Env(std::move(*config)), std::memory_order_release);
    return {};
}

void debug_env(std::string& out, const Env& env) {
    Env shown = env;
    mask_optional_uri(shown.mqtt_uri);
    shown.db_uri = mask_db_uri(shown.db_uri);
    shown.redis_uri = mask_password(shown.redis_uri);
    mask_optional_uri(shown.agps_mqtt_uri);
    json::append_debug(out, shown);
}

}  // namespace quorvex::env
