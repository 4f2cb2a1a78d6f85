/*
 * Reads the beacon positioning settings from a text of three ';'-separated parts, or from an
 * environment variable, falling back to fixed defaults when read_variable gives nothing. split
 * cuts each level of the text (parts, then ',' items, then ':' pieces), number turns each piece
 * into an integer of the field's type, and the first malformed piece ends the parse with an error.
 */
#include "env/rssi_settings.hpp"

#include <string>

#include "env/config_value.hpp"

namespace quorvex::env {
namespace {

// Always returns at least one piece and keeps empty ones: "" gives {""}, "a,,b" gives
// {"a","","b"}, "a," gives {"a",""}.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// A failure reads e.g. condition rssi "x": followed by the parser's own message.
template <class T>
util::Result<T> number(std::string_view what, std::string_view text) {
    auto value = parse_integer<T>(text);
    if (!value) {
        return util::make_error(std::string(what) + " \"" + std::string(text) + "\": " + value.error().message);
    }
    return value;
}

}  // namespace

RssiBeaconSettings default_rssi_settings() {
    return RssiBeaconSettings{
        .conditions = {{2, -85}, {1, -78}},
        .reliability_thresholds = {-85, -78, -70},
        .max_reliability = 3,
    };
}

util::Result<RssiBeaconSettings> parse_rssi_settings_text(std::string_view text) {
    auto parts = split(text, ';');
    // split never returns zero parts, so the count shown is at least 1; "1;2" reports 2 parts.
    if (parts.size() < 3) {
        return util::make_error("expected conditions;thresholds;maximum, found " + std::to_string(parts.size()) +
                                (parts.size() == 1 ? " part" : " parts"));
    }
    RssiBeaconSettings settings;
    // An empty conditions part is still one empty item, which has no ':' and fails, so parsed
    // settings always hold at least one condition.
    for (std::string_view item : split(parts[0], ',')) {
        auto pieces = split(item, ':');
        if (pieces.size() < 2) {
            return util::make_error("condition \"" + std::string(item) + "\" has no ':'");
        }
        // Pieces after the second colon carry nothing.
        auto count = number<std::uint64_t>("condition count", pieces[0]);
        if (!count) {
            return count.error();
        }
        auto rssi = number<std::int8_t>("condition rssi", pieces[1]);
        if (!rssi) {
            return rssi.error();
        }
        // Conditions keep text order: "2:-85,1:-78" gives {2,-85},{1,-78}.
        settings.conditions.emplace_back(*count, *rssi);
    }
    for (std::string_view item : split(parts[1], ',')) {
        auto threshold = number<std::int8_t>("reliability threshold", item);
        if (!threshold) {
            return threshold.error();
        }
        settings.reliability_thresholds.push_back(*threshold);
    }
    auto max_reliability = number<std::uint8_t>("maximum reliability", parts[2]);
    if (!max_reliability) {
        return max_reliability.error();
    }
    settings.max_reliability = *max_reliability;
    return settings;
}

util::Result<RssiBeaconSettings> parse_rssi_settings(const char* variable) {
    auto text = env::read_variable(variable);
    if (!text) {
        return default_rssi_settings();
    }
    auto settings = parse_rssi_settings_text(*text);
    if (!settings) {
        return util::make_error("invalid value for " + std::string(variable) + ": " + settings.error().message);
    }
    return settings;
}

}  // namespace quorvex::env
