/*
 * Joins the configured RSSI beacons with the live readings that Redis holds in one hash, keyed by
 * each beacon's number in decimal. get_rssi_beacons takes the configuration snapshot, reads the
 * whole hash, and hands both to rssi_beacon_reports, which indexes the hash fields and walks the
 * configuration in its own order.
 */
#include "http/rssi_beacons.hpp"

#include <string_view>
#include <unordered_map>

#include "http/readers.hpp"
#include "json/codec.hpp"
#include "locator/rssi.hpp"
#include "redis/ops.hpp"

namespace quorvex::http {

std::vector<RssiBeaconReport> rssi_beacon_reports(const optimizer::RssiLocatorConf& conf,
                                                  const std::vector<std::pair<std::string, std::string>>& live) {
    // The views point into `live`, which outlives the map; for a repeated field, emplace keeps the
    // first value.
    std::unordered_map<std::string_view, std::string_view> by_field;
    by_field.reserve(live.size());
    for (const auto& [field, value] : live) by_field.emplace(field, value);

    std::vector<RssiBeaconReport> reports;
    reports.reserve(conf.beacons.size());
    for (const auto& [mac, place] : conf.beacons) {
        RssiBeaconReport report{mac, place.latitude, place.longitude, place.height};
        // The beacon's own field; the number inside a stored reading is not consulted.
        if (auto found = by_field.find(std::to_string(mac)); found != by_field.end()) {
            // A reading that does not decode leaves this beacon's battery, rssi and ts at zero.
            if (auto data = json::from_json<db::RssiBeaconData>(found->second)) {
                report.battery = data->beacon.battery;
                report.rssi = data->beacon.rssi;
                report.ts = data->ts;
            }
        }
        reports.push_back(report);
    }
    return reports;
}

asio::awaitable<Response> get_rssi_beacons(Request& request) {
    // The table is taken before Redis is read; a change meanwhile does not reach this answer.
    const auto conf = optimizer::rssi_locator_conf_snapshot();
    auto read = redis::redis_hgetall(request.store(), std::string(locator::kRssiBeaconsKey));
    auto live = co_await std::move(read);
    // A failed hash read answers with an internal error instead of reports with zeroed readings.
    if (!live) co_return internal_error(live.error());
    co_return json_answer(json::to_json(rssi_beacon_reports(*conf, *live)));
}

}  // namespace quorvex::http
