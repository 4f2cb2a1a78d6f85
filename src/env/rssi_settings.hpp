#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "util/result.hpp"

namespace quorvex::env {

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

}  // namespace quorvex::env

namespace quorvex::json {

template <>
struct Describe<env::RssiBeaconSettings> {
    static constexpr std::string_view name = "RssiBeaconSettings";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"conditions", &env::RssiBeaconSettings::conditions},
        Field{"reliability_thresholds", &env::RssiBeaconSettings::reliability_thresholds},
        Field{"max_reliability", &env::RssiBeaconSettings::max_reliability},
    };
};

}  // namespace quorvex::json
