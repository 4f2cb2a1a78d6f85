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

}  // namespace quorvex::json
