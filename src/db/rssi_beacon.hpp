#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace quorvex::db {

// One Bluetooth beacon as a tracker heard it.
struct RssiBeacon {
    std::uint64_t mac = 0;
    std::uint8_t battery = 0;
    std::int8_t rssi = 0;  // dBm
    bool operator==(const RssiBeacon&) const = default;
};

// A beacon reading with its time: the element of a device's list in
// `rssi_beacon_cache` and the value of a beacon's field in `rssi_beacons`.
struct RssiBeaconData {
    RssiBeacon beacon;
    std::int64_t ts = 0;  // ms since the Unix epoch
    bool operator==(const RssiBeaconData&) const = default;
};

}  // namespace quorvex::db

namespace quorvex::json {

template <>
struct Describe<db::RssiBeacon> {
    static constexpr std::string_view name = "RssiBeacon";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"mac", &db::RssiBeacon::mac},
        Field{"battery", &db::RssiBeacon::battery},
        Field{"rssi", &db::RssiBeacon::rssi},
    };
};

template <>
struct Describe<db::RssiBeaconData> {
    static constexpr std::string_view name = "RssiBeaconData";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"beacon", &db::RssiBeaconData::beacon},
        Field{"ts", &db::RssiBeaconData::ts},
    };
};

}  // namespace quorvex::json
