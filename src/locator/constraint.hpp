#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/coords.hpp"
#include "json/record.hpp"
#include "util/result.hpp"

// The site's walkable outlines and the connectors between them, as operators
// store them (JSON arrays under `uwb_constraints` and `uwb_constraint_connectors`).
namespace quorvex::locator {

// The candidate source a region serves, written as a JSON string.
enum class ConstraintKind : std::uint8_t { gnss, rssi, vq, stair };

// One outline: a walkable area of its map, or a hole in it.
struct Constraint {
    std::uint16_t id = 0;
    std::vector<db::Position2d> points;  // need not repeat the first point at the end
    float height = 0.0f;                 // metres, of the walkable surface
    std::uint16_t map_id = 0;            // outlines are merged per map
    ConstraintKind kind = ConstraintKind::vq;
    bool outer = false;
    bool hole = false;
    nlohmann::json extra = nlohmann::json::object();  // unknown keys, written between `hole` and `max_speed`
    float max_speed = 3.0f;                           // metres per second
    float max_outer_distance = 2.0f;                  // metres
    bool operator==(const Constraint&) const = default;
};

// A polyline with heights joining two regions, or a region and a stair; its
// first and last points are its ends.
struct ConstraintConnector {
    std::uint16_t id = 0;
    std::vector<db::Position3d> points;
    nlohmann::json extra = nlohmann::json::object();
    bool operator==(const ConstraintConnector&) const = default;
};

inline constexpr std::string_view kConstraintsKey = "uwb_constraints";
inline constexpr std::string_view kConstraintConnectorsKey = "uwb_constraint_connectors";

// A document as stored: the whole text must be a JSON array of valid records,
// else the list is empty (an absent key too). Never fails, never logs.
std::vector<Constraint> constraints_from_stored(const std::optional<std::string>& text);
std::vector<ConstraintConnector> constraint_connectors_from_stored(const std::optional<std::string>& text);

}  // namespace quorvex::locator

namespace quorvex::json {

template <>
struct Variants<locator::ConstraintKind> {
    static constexpr std::array<std::string_view, 4> names{"gnss", "rssi", "vq", "stair"};
};

template <>
struct Describe<locator::Constraint> {
    static constexpr std::string_view name = "Constraint";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"id", &locator::Constraint::id},
        Field{"points", &locator::Constraint::points},
        Field{"height", &locator::Constraint::height, defaulted},
        Field{"map_id", &locator::Constraint::map_id, defaulted},
        Field{"kind", &locator::Constraint::kind, defaulted},
        Field{"outer", &locator::Constraint::outer, defaulted},
        Field{"hole", &locator::Constraint::hole, defaulted},
        Field{"max_speed", &locator::Constraint::max_speed, defaulted},
        Field{"max_outer_distance", &locator::Constraint::max_outer_distance, defaulted},
    };
    static constexpr auto extra = &locator::Constraint::extra;
    static constexpr std::string_view extra_before = "max_speed";
};

template <>
struct Describe<locator::ConstraintConnector> {
    static constexpr std::string_view name = "ConstraintConnector";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"id", &locator::ConstraintConnector::id},
        Field{"points", &locator::ConstraintConnector::points},
    };
    static constexpr auto extra = &locator::ConstraintConnector::extra;
};

}  // namespace quorvex::json
