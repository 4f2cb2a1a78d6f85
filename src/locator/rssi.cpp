/*
 * Keeps, per device, a list of recent beacon readings in a Redis hash field: the list is aged,
 * merged with each report and written back only when its JSON text changes, and each beacon's last
 * reading is saved under a shared hash. Positioning takes the merged readings, drops stair beacons
 * and beacons with no known place, requires one of the settings' count-and-strength conditions,
 * orders the rest by nearness to the cached position or else by strength, and averages the first
 * two with weights 1 / (rssi² + 1). The pure steps (merge, command building, locating against
 * given tables) are kept apart from the coroutines that read and write the store.
 */
#include "locator/rssi.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include <GeographicLib/Geodesic.hpp>

#include "json/codec.hpp"
#include "util/log.hpp"

namespace quorvex::locator {

namespace {

constexpr auto& logger = util::log::logger<"quorvex::locator::rssi">;

using Matched = std::pair<RssiBeacon, db::Position3d>;

// The IEEE 754 total order of doubles as a signed integer key: -NaN < -inf <
// ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double value) {
    // For a negative double the arithmetic shift gives all ones, and after the unsigned shift
    // every bit but the sign is set, so the XOR flips the magnitude and larger negatives sort
    // lower; for a positive double the mask is zero and the bits stand.
    auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Strict bounds, so a NaN coordinate fails as well, and so do exactly ±90 latitude and ±180
// longitude.
bool valid_place(const db::PositionData& position) {
    return std::fabs(position.latitude) < 90.0 && std::fabs(position.longitude) < 180.0;
}

// The score is the 1-based position of the last threshold in list order that rssi reaches; e.g.
// thresholds -90, -80, -70 and rssi -75 give 2. Below every threshold gives 0, and the score is
// capped at max_reliability.
std::uint8_t beacon_reliability(const env::RssiBeaconSettings& settings, std::int8_t rssi) {
    std::size_t score = 0;
    const auto& thresholds = settings.reliability_thresholds;
    for (std::size_t k = thresholds.size(); k > 0; --k) {
        if (rssi >= thresholds[k - 1]) {
            score = k;
            break;
        }
    }
    return static_cast<std::uint8_t>(std::min<std::size_t>(score, settings.max_reliability));
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::vector<RssiBeaconData> merge_rssi_beacon_cache(const std::optional<std::string>& stored,
                                                    std::span<const RssiBeacon> beacons, std::int64_t now,
                                                    std::int64_t lifetime_ms) {
    std::vector<RssiBeaconData> list;
    // A missing field, or text that fails to parse, leaves the list empty rather than failing the
    // call.
    if (stored) {
        if (auto read = json::from_json<std::vector<RssiBeaconData>>(*stored)) list = std::move(*read);
    }
    // The age in exact arithmetic: a stored time far in the past or future
    // must not wrap round into a young entry.
    std::erase_if(list, [&](const RssiBeaconData& entry) {
        // An entry survives only while now - ts is below lifetime_ms: an age equal to the lifetime
        // drops it, and a ts in the future gives a negative age and is kept.
        return !(static_cast<__int128>(now) - entry.ts < static_cast<__int128>(lifetime_ms));
    });
    for (const RssiBeacon& beacon : beacons) {
        // Matched by mac to the first listed entry; a report naming a beacon twice updates that
        // entry twice, so the later rssi wins.
        auto known = std::find_if(list.begin(), list.end(),
                                  [&](const RssiBeaconData& entry) { return entry.beacon.mac == beacon.mac; });
        if (known != list.end()) {
            known->beacon.rssi = beacon.rssi;
            known->ts = now;
        } else {
            list.push_back(RssiBeaconData{beacon, now});
        }
    }
    return list;
}

std::vector<RssiBeacon> merged_beacons(std::span<const RssiBeaconData> list) {
    std::vector<RssiBeacon> out;
    out.reserve(list.size());
    for (const RssiBeaconData& entry : list) out.push_back(entry.beacon);
    return out;
}

RssiBeaconCacheUpdate update_rssi_beacon_list(const std::optional<std::string>& stored,
                                              std::span<const RssiBeacon> beacons, std::int64_t now,
                                              std::int64_t lifetime_ms) {
    const std::vector<RssiBeaconData> list = merge_rssi_beacon_cache(stored, beacons, now, lifetime_ms);
    RssiBeaconCacheUpdate update;
    std::string text = json::to_json(list);
    // An unchanged text, with entries in the same order, skips the write; a missing field is
    // always written, even for an empty list.
    if (!stored || *stored != text) update.write = std::move(text);
    update.merged = merged_beacons(list);
    return update;
}

redis::Command rssi_beacon_cache_command(const std::string& key, std::uint64_t mac, std::string text) {
    // The field is the device's mac in decimal.
    return redis::Command{"HSET", key, std::to_string(mac), std::move(text)};
}

boost::asio::awaitable<std::vector<RssiBeacon>> update_rssi_beacon_cache(redis::Store store, std::int64_t lifetime_ms,
                                                                         std::uint64_t mac,
                                                                         std::vector<RssiBeacon> beacons) {
    const std::int64_t now = now_ms();
    auto read = redis::redis_hget(store, std::string(kRssiBeaconCacheKey), mac);
    auto stored = co_await std::move(read);
    std::optional<std::string> text;
    // A read that yields nothing leaves `text` empty, so the merge starts from an empty list.
    if (stored) text = std::move(*stored);
    RssiBeaconCacheUpdate update = update_rssi_beacon_list(text, beacons, now, lifetime_ms);
    if (update.write) {
        auto write = redis::redis_hset(store, std::string(kRssiBeaconCacheKey), mac, std::move(*update.write));
        // The write's result is ignored; the merged beacons are returned either way.
        [[maybe_unused]] auto written = co_await std::move(write);
    }
    co_return std::move(update.merged);
}

boost::asio::awaitable<void> save_rssi_beacon(redis::Store store, RssiBeacon beacon, std::int64_t ts) {
    // One field per beacon mac in the shared hash; the value pairs the beacon with the report's
    // time.
    auto write =
        redis::redis_hset(store, std::string(kRssiBeaconsKey), beacon.mac, json::to_json(RssiBeaconData{beacon, ts}));
    [[maybe_unused]] auto written = co_await std::move(write);
}

std::optional<redis::Command> save_rssi_beacons_command(const std::string& key, std::span<const RssiBeacon> beacons,
                                                        std::int64_t ts) {
    if (beacons.empty()) return std::nullopt;
    redis::Command command;
    // Two leading words, then one field and one value per beacon.
    command.reserve(2 + 2 * beacons.size());
    command.emplace_back("HSET");
    command.push_back(key);
    for (const RssiBeacon& beacon : beacons) {
        command.push_back(std::to_string(beacon.mac));
        command.push_back(json::to_json(RssiBeaconData{beacon, ts}));
    }
    return command;
}

boost::asio::awaitable<void> save_rssi_beacons(redis::Store store, std::vector<RssiBeacon> beacons, std::int64_t ts) {
    // The key gets the store's namespace here because the command goes out word for word through
    // redis_exec.
    auto command = save_rssi_beacons_command(redis::namespaced(store.ns, kRssiBeaconsKey), beacons, ts);
    if (!command) co_return;
    auto connection = co_await store.pool.shared();
    // Without a pooled connection the save is skipped silently.
    if (!connection) co_return;
    auto exec = redis::redis_exec(*connection, std::move(*command));
    [[maybe_unused]] auto written = co_await std::move(exec);
}

std::vector<RssiBeacon> exclude_stair_beacons(std::span<const RssiBeacon> beacons,
                                              std::span<const RssiStair> stairs) {
    std::vector<RssiBeacon> kept;
    kept.reserve(beacons.size());
    for (const RssiBeacon& beacon : beacons) {
        // Each beacon is searched in every stair's beacon list.
        const bool on_stair = std::any_of(stairs.begin(), stairs.end(), [&](const RssiStair& stair) {
            return std::find(stair.beacons.begin(), stair.beacons.end(), beacon.mac) != stair.beacons.end();
        });
        if (!on_stair) kept.push_back(beacon);
    }
    return kept;
}

std::optional<db::PositionData> rssi_locate(const env::RssiBeaconSettings& settings,
                                            std::span<const RssiBeacon> merged, const db::PositionData& working,
                                            const db::PositionData& cached) {
    // Both tables are loaded once, so one call works against one pair even if either is replaced
    // meanwhile.
    const auto stairs = RSSI_STAIRS.load();
    const auto conf = optimizer::RSSI_LOCATOR_CONF.load();
    return rssi_locate(settings, merged, working, cached, *stairs, *conf);
}

std::optional<db::PositionData> rssi_locate(const env::RssiBeaconSettings& settings,
                                            std::span<const RssiBeacon> merged, const db::PositionData& working,
                                            const db::PositionData& cached, std::span<const RssiStair> stairs,
                                            const optimizer::RssiLocatorConf& conf) {
    auto& log = logger();
    if (log.should_log(spdlog::level::debug)) {
        log.debug("rssi_locate: {}", json::debug_text(std::vector<RssiBeacon>(merged.begin(), merged.end())));
    }
    const std::vector<RssiBeacon> beacons = exclude_stair_beacons(merged, stairs);
    if (beacons.empty()) return std::nullopt;

    std::vector<Matched> matched;
    for (const RssiBeacon& beacon : beacons) {
        auto place = conf.beacons.find(beacon.mac);
        if (place != conf.beacons.end()) matched.emplace_back(beacon, place->second);
    }
    if (matched.empty()) return std::nullopt;
    // Strongest first; the stable sort keeps merged order among equal rssi, so front() is the
    // strongest reading that the conditions test.
    std::stable_sort(matched.begin(), matched.end(),
                     [](const Matched& a, const Matched& b) { return a.first.rssi > b.first.rssi; });

    const std::size_t n = matched.size();
    const std::int8_t strongest = matched.front().first.rssi;
    // Each condition pairs a minimum count of placed beacons with a minimum strongest rssi; any
    // one met is enough, and an empty condition list never gives a fix.
    const bool fix = std::any_of(settings.conditions.begin(), settings.conditions.end(), [&](const auto& condition) {
        return n >= condition.first && strongest >= condition.second;
    });
    if (!fix) {
        log.debug("rssi_locate: no ok. len: {}, rssi: {}", n, strongest);
        return std::nullopt;
    }

    // The strength order is replaced by distance only when the cached place is valid and the
    // report is not older than it.
    if (valid_place(cached) && working.ts >= cached.ts) {
        const auto& geodesic = GeographicLib::Geodesic::WGS84();
        std::vector<std::pair<std::int64_t, Matched>> by_distance;
        by_distance.reserve(n);
        for (const Matched& item : matched) {
            double s12 = 0;
            geodesic.Inverse(cached.latitude, cached.longitude, item.second.latitude, item.second.longitude, s12);
            // Sorting by the total-order key gives a NaN distance a fixed place in the order
            // instead of breaking the comparison.
            by_distance.emplace_back(total_order_key(s12), item);
        }
        std::stable_sort(by_distance.begin(), by_distance.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < n; ++i) matched[i] = by_distance[i].second;
    }
    if (log.should_log(spdlog::level::debug)) log.debug("rssi_locate: beacons {}", json::debug_text(matched));

    // At most two beacons enter the average; with one placed beacon its place is the result.
    const std::size_t used = std::min<std::size_t>(n, 2);
    double weights = 0, latitude = 0, longitude = 0, height = 0;
    std::uint8_t reliability = 0;
    for (std::size_t i = 0; i < used; ++i) {
        const auto& [beacon, place] = matched[i];
        const double rssi = beacon.rssi;
        // The weight falls with rssi squared: -50 gives 1/2501 and -70 gives 1/4901, so the
        // stronger beacon pulls harder; the +1 keeps rssi 0 finite.
        const double w = 1.0 / (rssi * rssi + 1.0);
        weights += w;
        latitude += w * place.latitude;
        longitude += w * place.longitude;
        height += w * place.height;
        // Kept to eight bits: the sum wraps at 256.
        reliability = static_cast<std::uint8_t>(reliability + beacon_reliability(settings, beacon.rssi));
    }
    // Every other field, time and device included, comes from the working report.
    db::PositionData result = working;
    result.latitude = latitude / weights;
    result.longitude = longitude / weights;
    result.height = static_cast<float>(height / weights);
    result.located_by = kRssiLocatedBy;
    result.reliability = reliability;
    return result;
}

}  // namespace quorvex::locator
