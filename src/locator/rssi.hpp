#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "util/result.hpp"

namespace quorvex::locator {

// One Bluetooth beacon as a tracker heard it.
struct RssiBeacon {
    std::uint64_t mac = 0;
    std::uint8_t battery = 0;
    std::int8_t rssi = 0;  // dBm
    bool operator==(const RssiBeacon&) const = default;
};

// Settings of beacon positioning, read once from QXD_RSSI_SETTINGS.
struct RssiBeaconSettings {
    // A beacon fix is attempted when, for one pair, at least `first` beacons
    // matched and the strongest is at least `second` dBm.
    std::vector<std::pair<std::uint64_t, std::int8_t>> conditions;
    std::vector<std::int8_t> reliability_thresholds;
    std::uint8_t max_reliability = 0;
    bool operator==(const RssiBeaconSettings&) const = default;
};

RssiBeaconSettings default_rssi_settings();

// Parses the settings text "count:rssi,...;threshold,...;max". Extra
// ';'-separated pieces are ignored; anything malformed is an error.
util::Result<RssiBeaconSettings> parse_rssi_settings_text(std::string_view text);

// Reads the named environment variable: unset or not UTF-8 gives the default.
util::Result<RssiBeaconSettings> parse_rssi_settings(const char* variable);

}  // namespace quorvex::locator

namespace quorvex::json {

template <>
struct Describe<locator::RssiBeacon> {
    static constexpr std::string_view name = "RssiBeacon";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"mac", &locator::RssiBeacon::mac},
        Field{"battery", &locator::RssiBeacon::battery},
        Field{"rssi", &locator::RssiBeacon::rssi},
    };
};

template <>
struct Describe<locator::RssiBeaconSettings> {
    static constexpr std::string_view name = "RssiBeaconSettings";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"conditions", &locator::RssiBeaconSettings::conditions},
        Field{"reliability_thresholds", &locator::RssiBeaconSettings::reliability_thresholds},
        Field{"max_reliability", &locator::RssiBeaconSettings::max_reliability},
    };
};

}  // namespace quorvex::json
