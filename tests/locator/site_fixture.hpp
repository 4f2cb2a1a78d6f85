#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "locator/constraint.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/local_plane.hpp"
#include "locator/rssi_stair.hpp"

// Small sites drawn in metres of the plane and stored in degrees, as operators'
// tools do, for the region, movement and stair tests.
namespace quorvex::locator::site {

inline const db::Position2d kCenter{22.5, 113.9};

inline db::Position2d at(float x, float y) {
    db::Position3d p = local_to_geo(LocalPoint{x, y}, 0.0f, kCenter);
    return db::Position2d{p.latitude, p.longitude};
}

inline db::Position3d at(float x, float y, float z) { return local_to_geo(LocalPoint{x, y}, z, kCenter); }

// A candidate or cached position at (x, y).
inline db::PositionData position_at(float x, float y, float height = 0, std::int64_t ts = 0, std::uint64_t mac = 1) {
    db::PositionData pd;
    pd.mac = mac;
    pd.ts = ts;
    db::Position2d p = at(x, y);
    pd.latitude = p.latitude;
    pd.longitude = p.longitude;
    pd.height = height;
    return pd;
}

inline std::vector<db::Position2d> box(float x0, float y0, float x1, float y1) {
    return {at(x0, y0), at(x1, y0), at(x1, y1), at(x0, y1)};
}

inline Constraint region(std::uint16_t id, std::vector<db::Position2d> points, std::uint16_t map_id,
                         ConstraintKind kind = ConstraintKind::gnss, float height = 0) {
    Constraint c;
    c.id = id;
    c.points = std::move(points);
    c.map_id = map_id;
    c.kind = kind;
    c.height = height;
    return c;
}

inline Constraint hole(std::uint16_t id, std::vector<db::Position2d> points, std::uint16_t map_id) {
    Constraint c = region(id, std::move(points), map_id);
    c.hole = true;
    return c;
}

inline ConstraintConnector connector(std::uint16_t id, std::vector<db::Position3d> points) {
    return ConstraintConnector{id, std::move(points), nlohmann::json::object()};
}

// Installs the site's graph (around kCenter) for the test's life.
class Installed {
public:
    Installed(std::vector<Constraint> constraints, std::vector<ConstraintConnector> connectors = {},
              std::vector<RssiStair> stairs = {}) {
        install_constraint_graph(
            build_constraint_graph(std::move(constraints), std::move(connectors), std::move(stairs), kCenter));
    }
    ~Installed() { install_constraint_graph({}); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

// A point where the plane and the degrees agree exactly, so that distances and
// log texts come out as the drawing says.
inline void expect_exact(float x, float y) {
    LocalPoint back = geo_to_local(at(x, y), kCenter);
    ASSERT_EQ(back.x, x);
    ASSERT_EQ(back.y, y);
}

}  // namespace quorvex::locator::site
