#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <nlohmann/json.hpp>

#include "db/coords.hpp"
#include "geometry/winding.hpp"
#include "json/record.hpp"
#include "util/result.hpp"
#include "util/snapshot.hpp"

// Smooth boundaries: operator-drawn areas, each with an optional height band
// and its own distances for distance smoothing, indexed by bounding box.
namespace quorvex::optimizer {

// One element of the stored list `smooth_boundaries`.
struct SmoothBoundaryJson {
    std::vector<db::Position2d> boundary;              // the outer ring, point by point
    std::optional<std::pair<float, float>> heights;    // [minimum, maximum] in metres; none: every height
    double max_distance = 0;                           // moves shorter than this are kept (metres)
    double smooth_distance = 0;                        // the step taken for longer moves (metres)
    nlohmann::json extra = nlohmann::json::object();   // unknown keys, written after the four own keys
    bool operator==(const SmoothBoundaryJson&) const = default;
};

inline constexpr std::string_view kSmoothBoundariesKey = "smooth_boundaries";

namespace smooth_geo {
namespace bg = boost::geometry;
using Point = bg::model::point<double, 2, bg::cs::cartesian>;  // x longitude, y latitude
using Box = bg::model::box<Point>;
}  // namespace smooth_geo

// One entry of the index, built from one SmoothBoundaryJson.
struct SmoothBoundaryEntry {
    std::vector<geometry::PlanePoint> polygon;  // x longitude, y latitude; closed
    smooth_geo::Box box;
    // The band a previous height must lie in; the whole finite float range when
    // the record has none or a band narrower than 0.1 m (a reversed one too).
    float band_min = 0;
    float band_max = 0;
    double max_distance = 0;
    double smooth_distance = 0;
};

struct SmoothBoundaryBox {
    using result_type = const smooth_geo::Box&;
    result_type operator()(const SmoothBoundaryEntry& entry) const { return entry.box; }
};

struct SameSmoothBoundary {
    bool operator()(const SmoothBoundaryEntry& a, const SmoothBoundaryEntry& b) const { return &a == &b; }
};

using SmoothBoundaryTree =
    boost::geometry::index::rtree<SmoothBoundaryEntry, boost::geometry::index::rstar<16>, SmoothBoundaryBox,
                                  SameSmoothBoundary>;

// The distances of the boundary that applies.
struct BoundaryDistances {
    double max_distance = 0;
    double smooth_distance = 0;
    bool operator==(const BoundaryDistances&) const = default;
};

// The list as last loaded, for GET /smooth-boundaries; empty at start.
extern util::Snapshot<std::vector<SmoothBoundaryJson>> SMOOTH_BOUNDARIES;
// The index: absent until the first load, then present, possibly empty.
extern util::Snapshot<std::optional<SmoothBoundaryTree>> SMOOTH_BOUNDARY_TREE;

// A stored or posted document: one JSON array of boundaries.
util::Result<std::vector<SmoothBoundaryJson>> read_smooth_boundaries(std::string_view text);
// The compact stored form: own keys in order, kept keys after them sorted.
std::string write_smooth_boundaries(const std::vector<SmoothBoundaryJson>& boundaries);

// The index entry of one record (a record without points has no box, and the
// loader leaves it out of the index).
SmoothBoundaryEntry smooth_boundary_polygon(const SmoothBoundaryJson& boundary);

// The index of a list, bulk-loaded.
SmoothBoundaryTree build_smooth_boundary_tree(const std::vector<SmoothBoundaryJson>& boundaries);

// Builds the new index without any lock held, then puts it in place, then the list.
void load_smooth_boundaries(std::vector<SmoothBoundaryJson> boundaries);

// The boundary that applies at a point: its box holds the point (edges count),
// its band holds the height (a NaN height passes every band) and its ring holds
// the point strictly inside. Of several, the one whose band middle lies
// nearest the height; the first reported wins ties, and a NaN key never
// displaces a number.
std::optional<BoundaryDistances> find_smooth_boundary(const SmoothBoundaryTree& tree, double longitude,
                                                      double latitude, float height);
// The same against SMOOTH_BOUNDARY_TREE; none before the first load.
std::optional<BoundaryDistances> find_smooth_boundary(double longitude, double latitude, float height);

}  // namespace quorvex::optimizer

namespace quorvex::json {

template <>
struct Describe<optimizer::SmoothBoundaryJson> {
    static constexpr std::string_view name = "SmoothBoundaryJson";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"boundary", &optimizer::SmoothBoundaryJson::boundary},
        Field{"heights", &optimizer::SmoothBoundaryJson::heights},
        Field{"max_distance", &optimizer::SmoothBoundaryJson::max_distance},
        Field{"smooth_distance", &optimizer::SmoothBoundaryJson::smooth_distance},
    };
    static constexpr auto extra = &optimizer::SmoothBoundaryJson::extra;
};

}  // namespace quorvex::json
