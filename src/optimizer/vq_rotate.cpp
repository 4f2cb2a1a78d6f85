/*
 * Parses the three map-placement texts into one VqTables, publishes it once through an atomic
 * pointer, and answers lookups and coordinate conversions against it. Texts are cut into items by
 * ';', each item into id and values by ':', values by ','; a malformed item is dropped. Every
 * operation has a form taking tables and one reading the installed pointer, null until
 * vq_rotate_init runs. Conversions rotate metres north and east by the map's angle, then turn them
 * into degrees about the map's origin on a sphere.
 */
#include "optimizer/vq_rotate.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <tuple>

#include "env/config_value.hpp"
#include "util/log.hpp"

namespace quorvex::optimizer {

namespace {

// Sphere radius in metres for every metre-to-degree conversion here; one degree of arc along it is
// about 111319.49 m.
constexpr double kEarthRadius = 6378137.0;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

constexpr auto& logger = util::log::logger<"quorvex::optimizer::vq_rotate">;

// Null until vq_rotate_init. The release store there pairs with the acquire load in vq_tables, so
// a reader that sees the pointer sees the whole table.
std::atomic<const VqTables*> installed{nullptr};

// Keeps empty parts and returns at least one: "" gives [""], "a;;b" gives ["a","","b"], and a
// trailing separator adds an empty last part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Calls `take(id, values)` for every item "id:values" whose id reads as a map id.
template <class Take>
void each_item(const std::optional<std::string>& text, Take&& take) {
    if (!text) return;
    for (std::string_view item : split(*text, ';')) {
        std::vector<std::string_view> parts = split(item, ':');
        // Needs exactly one ':'. An empty item, such as the one after a trailing ';', splits to
        // one part and is skipped.
        if (parts.size() != 2) continue;
        auto id = env::parse_integer<std::uint16_t>(parts[0]);
        if (!id) continue;
        take(*id, split(parts[1], ','));
    }
}

std::optional<std::vector<double>> floats(const std::vector<std::string_view>& parts, std::size_t count) {
    if (parts.size() != count) return std::nullopt;
    std::vector<double> values;
    for (std::string_view part : parts) {
        auto value = env::parse_float(part);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

// Metres north and east of the origin, turned by the angle, back to degrees
// about the origin (the local plane's conversion about another centre).
std::pair<double, double> place(const VqRotateEntry& entry, double north, double east) {
    // Longitude degrees shrink with latitude, so east metres are divided by the cosine of the
    // origin latitude: at latitude 60°, 55659.7 m east is one degree.
    const double c = std::cos(entry.origin_latitude * kDegToRad);
    return {entry.origin_latitude + (north / kEarthRadius) * kRadToDeg,
            entry.origin_longitude + (east / (c * kEarthRadius)) * kRadToDeg};
}

}  // namespace

VqTables parse_vq_tables(const std::optional<std::string>& rotate, const std::optional<std::string>& ratio,
                         const std::optional<std::string>& reliabilities) {
    VqTables tables;
    // Rotate is read first so every rotated map gets the default thresholds, which the
    // reliabilities pass may replace. A later item with the same id overwrites an earlier one.
    each_item(rotate, [&](std::uint16_t id, const std::vector<std::string_view>& parts) {
        auto values = floats(parts, 4);
        if (!values) return;
        tables.rotates.insert_or_assign(id, VqRotateEntry{(*values)[0], (*values)[1], (*values)[2], (*values)[3]});
        tables.reliabilities.insert_or_assign(id, kDefaultVqReliabilities);
    });
    // An id here needs no rotate entry. One unreadable threshold drops the whole item, and any
    // default stays.
    each_item(reliabilities, [&](std::uint16_t id, const std::vector<std::string_view>& parts) {
        std::vector<std::uint8_t> thresholds;
        for (std::string_view part : parts) {
            auto value = env::parse_integer<std::uint8_t>(part);
            if (!value) return;
            thresholds.push_back(*value);
        }
        tables.reliabilities.insert_or_assign(id, std::move(thresholds));
    });
    each_item(ratio, [&](std::uint16_t id, const std::vector<std::string_view>& parts) {
        auto values = floats(parts, 2);
        if (!values) return;
        tables.ratios.insert_or_assign(id, std::pair{(*values)[0], (*values)[1]});
    });
    return tables;
}

void vq_rotate_init(const std::optional<std::string>& rotate, const std::optional<std::string>& ratio,
                    const std::optional<std::string>& reliabilities) {
    static std::once_flag once;
    // Later calls do nothing, even with different texts.
    std::call_once(once, [&] {
        // Lives as long as the process: readers keep plain pointers into it.
        installed.store(new VqTables(parse_vq_tables(rotate, ratio, reliabilities)), std::memory_order_release);
    });
}

const VqTables* vq_tables() { return installed.load(std::memory_order_acquire); }

std::optional<VqRotateEntry> get_vq_rotate(const VqTables* tables, std::uint16_t map_id) {
    if (!tables) return std::nullopt;
    auto found = tables->rotates.find(map_id);
    if (found == tables->rotates.end()) return std::nullopt;
    return found->second;
}

std::optional<VqRotateEntry> get_vq_rotate(std::uint16_t map_id) { return get_vq_rotate(vq_tables(), map_id); }

float get_vq_height(const VqTables* tables, std::uint16_t map_id) {
    auto entry = get_vq_rotate(tables, map_id);
    return entry ? static_cast<float>(entry->height) : 0.0f;
}

float get_vq_height(std::uint16_t map_id) { return get_vq_height(vq_tables(), map_id); }

std::pair<double, double> vq_rotate_xy(const VqRotateEntry& entry, double x, double y) {
    // With angle 90°, x=0 and y=100 (100 m north before turning) becomes 100 m east and 0 north:
    // north turns towards east.
    const double a = entry.angle * kDegToRad;
    const double east = x * std::cos(a) + y * std::sin(a);
    const double north = y * std::cos(a) - x * std::sin(a);
    return place(entry, north, east);
}

std::uint8_t vq_reliability(const VqTables* tables, std::uint16_t map_id, std::uint8_t value) {
    if (!tables) return 0;
    auto found = tables->reliabilities.find(map_id);
    if (found == tables->reliabilities.end()) return 0;
    const std::vector<std::uint8_t>& thresholds = found->second;
    // Scans from the last threshold back, so the first hit is the last threshold in list order
    // that the value is below. With the defaults {200,100,60,50}, 55 gives 3, 30 gives 4, 150
    // gives 1 and 250 gives 0.
    for (std::size_t k = thresholds.size(); k-- > 0;) {
        if (value < thresholds[k]) return static_cast<std::uint8_t>(k + 1);
    }
    return 0;
}

std::uint8_t vq_reliability(std::uint16_t map_id, std::uint8_t value) {
    return vq_reliability(vq_tables(), map_id, value);
}

bool apply_vq_ratio(const VqTables* tables, std::uint16_t map_id, db::PositionData& position) {
    if (!tables) return false;
    auto found = tables->ratios.find(map_id);
    if (found == tables->ratios.end()) return false;
    position.longitude *= found->second.first;
    position.latitude *= found->second.second;
    return true;
}

bool apply_vq_ratio(std::uint16_t map_id, db::PositionData& position) {
    return apply_vq_ratio(vq_tables(), map_id, position);
}

bool vq_rotate_apply(const VqTables* tables, std::uint16_t map_id, db::PositionData& position) {
    if (!tables) return false;
    auto found = tables->rotates.find(map_id);
    if (found == tables->rotates.end()) {
        logger().debug("VQ unknown map_id: {}", map_id);
        return false;
    }
    const VqRotateEntry& entry = found->second;
    // Both axes use plain arc length, without the cosine, because the input is degrees of arc
    // about the origin. With angle 0, a latitude of 0.001 becomes 111.32 m north and ends as the
    // origin latitude plus 0.001.
    const double north = kEarthRadius * position.latitude * kDegToRad;
    const double east = kEarthRadius * position.longitude * kDegToRad;
    const double a = entry.angle * kDegToRad;
    const double turned_north = north * std::cos(a) - east * std::sin(a);
    const double turned_east = north * std::sin(a) + east * std::cos(a);
    std::tie(position.latitude, position.longitude) = place(entry, turned_north, turned_east);
    return true;
}

bool vq_rotate_apply(std::uint16_t map_id, db::PositionData& position) {
    return vq_rotate_apply(vq_tables(), map_id, position);
}

}  // namespace quorvex::optimizer
