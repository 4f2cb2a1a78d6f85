#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "json/record.hpp"
#include "optimizer/rssi_locator_conf.hpp"

// GET /rssi-beacons: every configured beacon with its place and what devices
// last reported of it.
namespace quorvex::http {

struct RssiBeaconReport {
    std::uint64_t mac = 0;
    double latitude = 0;
    double longitude = 0;
    double height = 0;
    std::uint8_t battery = 0;
    std::int8_t rssi = 0;
    std::int64_t ts = 0;
    bool operator==(const RssiBeaconReport&) const = default;
};

// One report per configured beacon, in the table's order; the live values come
// from the stored reading under the beacon's number (zeros when there is none
// or it does not read). Readings of beacons not configured are left out.
std::vector<RssiBeaconReport> rssi_beacon_reports(const optimizer::RssiLocatorConf& conf,
                                                  const std::vector<std::pair<std::string, std::string>>& live);

asio::awaitable<Response> get_rssi_beacons(Request& request);

}  // namespace quorvex::http

namespace quorvex::json {

template <>
struct Describe<http::RssiBeaconReport> {
    static constexpr std::string_view name = "RssiBeaconReport";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"mac", &http::RssiBeaconReport::mac},
        Field{"latitude", &http::RssiBeaconReport::latitude},
        Field{"longitude", &http::RssiBeaconReport::longitude},
        Field{"height", &http::RssiBeaconReport::height},
        Field{"battery", &http::RssiBeaconReport::battery},
        Field{"rssi", &http::RssiBeaconReport::rssi},
        Field{"ts", &http::RssiBeaconReport::ts},
    };
};

}  // namespace quorvex::json
