#include "optimizer/smooth_boundary.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/iterator/function_output_iterator.hpp>
#include <boost/geometry/algorithms/intersects.hpp>

#include "json/codec.hpp"

namespace quorvex::optimizer {

namespace bgi = boost::geometry::index;
using geometry::inside_nonzero;
using geometry::PlanePoint;

util::Snapshot<std::vector<SmoothBoundaryJson>> SMOOTH_BOUNDARIES;
util::Snapshot<std::optional<SmoothBoundaryTree>> SMOOTH_BOUNDARY_TREE;

util::Result<std::vector<SmoothBoundaryJson>> read_smooth_boundaries(std::string_view text) {
    return json::from_json<std::vector<SmoothBoundaryJson>>(text);
}

std::string write_smooth_boundaries(const std::vector<SmoothBoundaryJson>& boundaries) {
    return json::to_json(boundaries);
}

SmoothBoundaryEntry smooth_boundary_polygon(const SmoothBoundaryJson& boundary) {
    SmoothBoundaryEntry entry;
    entry.polygon.reserve(boundary.boundary.size() + 1);
    for (const db::Position2d& point : boundary.boundary) entry.polygon.push_back({point.longitude, point.latitude});
    if (!entry.polygon.empty()) {
        if (entry.polygon.back() != entry.polygon.front()) entry.polygon.push_back(entry.polygon.front());
        auto [min_x, max_x] = std::minmax_element(entry.polygon.begin(), entry.polygon.end(),
                                                  [](const PlanePoint& a, const PlanePoint& b) { return a.x < b.x; });
        auto [min_y, max_y] = std::minmax_element(entry.polygon.begin(), entry.polygon.end(),
                                                  [](const PlanePoint& a, const PlanePoint& b) { return a.y < b.y; });
        entry.box = smooth_geo::Box(smooth_geo::Point(min_x->x, min_y->y), smooth_geo::Point(max_x->x, max_y->y));
    }
    entry.band_min = std::numeric_limits<float>::lowest();
    entry.band_max = std::numeric_limits<float>::max();
    if (boundary.heights) {
        const auto [low, high] = *boundary.heights;
        // A band that is narrower than 0.1 m, or reversed, would hold hardly
        // any height; it is taken as no band at all.
        if (!(high - low < 0.1f)) {
            entry.band_min = low;
            entry.band_max = high;
        }
    }
    entry.max_distance = boundary.max_distance;
    entry.smooth_distance = boundary.smooth_distance;
    return entry;
}

SmoothBoundaryTree build_smooth_boundary_tree(const std::vector<SmoothBoundaryJson>& boundaries) {
    std::vector<SmoothBoundaryEntry> entries;
    entries.reserve(boundaries.size());
    for (const SmoothBoundaryJson& boundary : boundaries) {
        // Without points there is no box to index, and nothing could lie inside.
        if (boundary.boundary.empty()) continue;
        entries.push_back(smooth_boundary_polygon(boundary));
    }
    // The range constructor packs the tree in one bulk load.
    return SmoothBoundaryTree(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

void load_smooth_boundaries(std::vector<SmoothBoundaryJson> boundaries) {
    auto tree = std::make_shared<const std::optional<SmoothBoundaryTree>>(build_smooth_boundary_tree(boundaries));
    // Start-up and the settings channel may load at the same moment; each
    // swap stands whole, the later one last.
    static std::mutex loading;
    std::lock_guard lock(loading);
    auto old_tree = SMOOTH_BOUNDARY_TREE.load();
    // The tree goes first: nothing reads both tables, so a reader that sees the
    // new tree beside the old list is harmless.
    SMOOTH_BOUNDARY_TREE.store(std::move(tree));
    SMOOTH_BOUNDARIES.store(std::move(boundaries));
    // The old tree is freed here, not by whichever lookup lets go of it last:
    // freeing thousands of entries would stall that device's report. Lookups
    // hold the tree for microseconds; one held longer is left to its holder.
    if (!*old_tree) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (old_tree.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

std::optional<BoundaryDistances> find_smooth_boundary(const SmoothBoundaryTree& tree, double longitude,
                                                      double latitude, float height) {
    // A NaN coordinate would pass the box test, which only asks "not outside".
    if (std::isnan(longitude) || std::isnan(latitude)) return std::nullopt;
    const PlanePoint point{longitude, latitude};
    const SmoothBoundaryEntry* best = nullptr;
    float best_key = 0;
    auto consider = [&](const SmoothBoundaryEntry& entry) {
        if (entry.band_min > height || height > entry.band_max) return;
        if (entry.polygon.empty() || !inside_nonzero(point, entry.polygon)) return;
        const float key = std::fabs(height - (entry.band_min + entry.band_max) * 0.5f);
        if (best == nullptr || (!std::isnan(key) && (std::isnan(best_key) || key < best_key))) {
            best = &entry;
            best_key = key;
        }
    };
    tree.query(bgi::intersects(smooth_geo::Point(longitude, latitude)),
               boost::iterators::make_function_output_iterator(consider));
    if (best == nullptr) return std::nullopt;
    return BoundaryDistances{best->max_distance, best->smooth_distance};
}

std::optional<BoundaryDistances> find_smooth_boundary(double longitude, double latitude, float height) {
    auto tree = SMOOTH_BOUNDARY_TREE.load();
    if (!*tree) return std::nullopt;
    return find_smooth_boundary(**tree, longitude, latitude, height);
}

}  // namespace quorvex::optimizer
