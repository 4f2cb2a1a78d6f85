#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "db/structs.hpp"
#include "locator/constraint.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/local_plane.hpp"

// Holding a candidate position to the site's walkable regions: the region that
// fits it best in height and place, the point moved onto that region when it
// lies off it, or no match when it lies too far outside.
namespace quorvex::locator {

// The device whose region checks log three extra DEBUG lines.
inline constexpr std::uint64_t kDiagnosticDevice = 780000000001;

struct RegionMatch {
    LocalPoint point;  // in the plane of the installed graph
    float height = 0;
    // Shares the graph it was taken from, so it stays valid after a rebuild;
    // null when there was no region to choose from.
    std::shared_ptr<const Region> region;
};

// A satellite or beacon candidate against the regions of `kind`. The height is
// `device_height` made relative to the nearest height datum, or
// `fallback_height` when no datum applies. Nothing: the candidate lies farther
// outside its best region than that region allows.
std::optional<RegionMatch> constraint_rssi(const db::PositionData& position, float device_height,
                                           float fallback_height, ConstraintKind kind);

// An engine candidate against the engine regions of its map; the fallback
// height is the map's origin height. A map without engine regions gives the
// point unmoved and no region.
std::optional<RegionMatch> constraint_vq(const db::PositionData& position, float device_height,
                                         std::uint16_t map_id);

// The region stored under `id` in the installed graph; null when there is none.
std::shared_ptr<const Region> get_region(std::uint16_t id);

}  // namespace quorvex::locator
