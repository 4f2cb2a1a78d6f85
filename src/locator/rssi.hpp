#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/rssi_beacon.hpp"
#include "db/structs.hpp"
#include "env/rssi_settings.hpp"
#include "locator/rssi_stair.hpp"
#include "optimizer/rssi_locator_conf.hpp"
#include "redis/ops.hpp"

// Beacon positioning: a device's recent beacon readings, the last reading of
// each beacon, and a position from at most two beacons whose places are known.
namespace quorvex::locator {

using db::RssiBeacon;
using db::RssiBeaconData;

inline constexpr std::string_view kRssiBeaconCacheKey = "rssi_beacon_cache";
inline constexpr std::string_view kRssiBeaconsKey = "rssi_beacons";
// The kind of a position made from beacons.
inline constexpr std::uint8_t kRssiLocatedBy = 21;

// The device's stored list (absent, or a text that is no JSON array of
// readings, counts as empty) with the entries not younger than `lifetime_ms`
// at `now` dropped, then the report's beacons merged in: a beacon already
// listed (its first entry) takes the new rssi and `now` and keeps its battery;
// a new one is appended with `now`. Pure: the locator pipelines the commands.
std::vector<RssiBeaconData> merge_rssi_beacon_cache(const std::optional<std::string>& stored,
                                                    std::span<const RssiBeacon> beacons, std::int64_t now,
                                                    std::int64_t lifetime_ms);

// The beacons of a merged list, times dropped, in list order.
std::vector<RssiBeacon> merged_beacons(std::span<const RssiBeaconData> list);

// The beacon cache step without Redis: the merge, the merged beacons, and the
// text to write back, none when it is the stored text itself (the field has no
// lifetime that a write would refresh).
struct RssiBeaconCacheUpdate {
    std::vector<RssiBeacon> merged;
    std::optional<std::string> write;
};
RssiBeaconCacheUpdate update_rssi_beacon_list(const std::optional<std::string>& stored,
                                              std::span<const RssiBeacon> beacons, std::int64_t now,
                                              std::int64_t lifetime_ms);

// The write of a device's list, `key` being the full key.
redis::Command rssi_beacon_cache_command(const std::string& key, std::uint64_t mac, std::string text);

// Reads the device's field of `rssi_beacon_cache`, merges at the wall clock's
// now, writes the list back (unless unchanged) and returns its beacons. Store and JSON failures
// count as an empty stored list, or skip the write, silently.
boost::asio::awaitable<std::vector<RssiBeacon>> update_rssi_beacon_cache(redis::Store store, std::int64_t lifetime_ms,
                                                                         std::uint64_t mac,
                                                                         std::vector<RssiBeacon> beacons);

// The last reading of one beacon, with the report's time, into `rssi_beacons`;
// a failure is ignored.
boost::asio::awaitable<void> save_rssi_beacon(redis::Store store, RssiBeacon beacon, std::int64_t ts);
// The same for a whole merged list in one multi-field HSET: the same end state
// as one write per beacon in list order, in one round trip. Nothing is sent
// for an empty list.
boost::asio::awaitable<void> save_rssi_beacons(redis::Store store, std::vector<RssiBeacon> beacons, std::int64_t ts);
// The command of save_rssi_beacons, `key` being the full key; nothing for an empty list.
std::optional<redis::Command> save_rssi_beacons_command(const std::string& key, std::span<const RssiBeacon> beacons,
                                                        std::int64_t ts);

// The list without the beacons mounted on any of the stairs, order kept.
std::vector<RssiBeacon> exclude_stair_beacons(std::span<const RssiBeacon> beacons,
                                              std::span<const RssiStair> stairs);

// A position from the merged beacons, or nothing: stair beacons left out,
// beacons without a known place left out, the settings' conditions met, the
// two nearest to the cached position (when it is valid and not newer than the
// report) or else the two strongest, weighted by 1 / (rssi^2 + 1). The result
// is `working` with the weighted coordinates, kind 21 and the summed
// reliability. Reads RSSI_STAIRS and RSSI_LOCATOR_CONF.
std::optional<db::PositionData> rssi_locate(const env::RssiBeaconSettings& settings,
                                            std::span<const RssiBeacon> merged, const db::PositionData& working,
                                            const db::PositionData& cached);
// The same against given tables.
std::optional<db::PositionData> rssi_locate(const env::RssiBeaconSettings& settings,
                                            std::span<const RssiBeacon> merged, const db::PositionData& working,
                                            const db::PositionData& cached, std::span<const RssiStair> stairs,
                                            const optimizer::RssiLocatorConf& conf);

}  // namespace quorvex::locator
