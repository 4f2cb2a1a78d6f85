#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/structs.hpp"

// Where each positioning engine's map lies on the Earth: an origin with a
// height and an angle per map id, per-axis scale factors, and the thresholds
// that grade an engine's quality value. Set once at start-up from three
// configuration texts and only read afterwards, without a lock.
namespace quorvex::optimizer {

// One map's placement, in the order the configuration text gives it.
struct VqRotateEntry {
    double origin_longitude = 0;  // degrees
    double origin_latitude = 0;   // degrees
    double height = 0;            // metres
    double angle = 0;             // degrees; positive turns north towards east
    bool operator==(const VqRotateEntry&) const = default;
};

// The three tables, keyed by map id.
struct VqTables {
    std::map<std::uint16_t, VqRotateEntry> rotates;
    std::map<std::uint16_t, std::vector<std::uint8_t>> reliabilities;
    std::map<std::uint16_t, std::pair<double, double>> ratios;  // longitude factor, latitude factor
};

// The thresholds of every rotated map that has none of its own.
inline const std::vector<std::uint8_t> kDefaultVqReliabilities{200, 100, 60, 50};

// Reads the three texts (QXD_VQ_ROTATE, QXD_VQ_RATIO, QXD_VQ_RELIABILITIES;
// absent: an empty table). Items are "id:v,v,..." separated by ";"; an item
// that does not read is skipped, silently, and the others stay.
VqTables parse_vq_tables(const std::optional<std::string>& rotate, const std::optional<std::string>& ratio,
                         const std::optional<std::string>& reliabilities);

// Sets the process's tables from the three texts; only the first call counts.
void vq_rotate_init(const std::optional<std::string>& rotate, const std::optional<std::string>& ratio,
                    const std::optional<std::string>& reliabilities);

// The process's tables; null until vq_rotate_init has run.
const VqTables* vq_tables();

// Each operation reads the given tables (null: not set, every lookup finds
// nothing); the forms without tables read the process's.
std::optional<VqRotateEntry> get_vq_rotate(const VqTables* tables, std::uint16_t map_id);
std::optional<VqRotateEntry> get_vq_rotate(std::uint16_t map_id);

// The map's origin height as a 32-bit float; 0 without an entry.
float get_vq_height(const VqTables* tables, std::uint16_t map_id);
float get_vq_height(std::uint16_t map_id);

// Places x metres east and y metres north of the entry's origin, turned by its
// angle: (latitude, longitude) in degrees.
std::pair<double, double> vq_rotate_xy(const VqRotateEntry& entry, double x, double y);

// The 1-based place of the last threshold (in list order) that the value is
// below; 0 when it is below none or the map has no thresholds.
std::uint8_t vq_reliability(const VqTables* tables, std::uint16_t map_id, std::uint8_t value);
std::uint8_t vq_reliability(std::uint16_t map_id, std::uint8_t value);

// Scales longitude and latitude by the map's factors; false (and no change)
// when the map has none.
bool apply_vq_ratio(const VqTables* tables, std::uint16_t map_id, db::PositionData& position);
bool apply_vq_ratio(std::uint16_t map_id, db::PositionData& position);

// Reads latitude and longitude as degrees of arc north and east of the map's
// origin and places them on the Earth, turned by the map's angle. False with
// the position unchanged when the map has no entry (logged at DEBUG when the
// tables are set).
bool vq_rotate_apply(const VqTables* tables, std::uint16_t map_id, db::PositionData& position);
bool vq_rotate_apply(std::uint16_t map_id, db::PositionData& position);

}  // namespace quorvex::optimizer
