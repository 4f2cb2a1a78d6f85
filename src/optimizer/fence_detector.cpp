/*
 * Turns fence records into a searchable index and finds the fence that holds a located position.
 * Loading builds one entry per fence (closed ring, bounding box, height band) and an R*-tree over
 * the usable boxes, then swaps the index and the list into their snapshots. Detection asks the
 * tree for boxes that contain the point and sorts the hits back into load order. It then filters
 * them by height band and strict ring containment and keeps the candidate whose band middle is
 * nearest the height.
 */
#include "optimizer/fence_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/container/small_vector.hpp>
#include <boost/geometry.hpp>
#include <boost/iterator/function_output_iterator.hpp>

namespace quorvex::optimizer {

namespace bgi = boost::geometry::index;

util::Snapshot<std::optional<FenceIndex>> FENCE_INDEX;
util::Snapshot<std::vector<geo::Fence>> FENCE_LIST;

namespace {

// Lowest to max float holds every finite height; used when a fence gives no usable band.
constexpr std::pair<float, float> kEveryHeight{std::numeric_limits<float>::lowest(),
                                               std::numeric_limits<float>::max()};

bool finite_box(const geo::GeoBox& box) {
    return std::isfinite(box.min_corner().x()) && std::isfinite(box.min_corner().y()) &&
           std::isfinite(box.max_corner().x()) && std::isfinite(box.max_corner().y());
}

// Written as a negation, so a NaN height, for which both comparisons are false, counts as inside
// every band.
bool band_holds(const std::pair<float, float>& band, float h) { return !(band.first > h || h > band.second); }

float band_distance(const std::pair<float, float>& band, float h) {
    // Distance from the band's middle: band (2, 6) and height 5 give |5 - 4| = 1. For kEveryHeight
    // the two ends cancel, so the distance is |h|.
    return std::fabs(h + (band.first + band.second) * -0.5f);
}

// Calls `found` for each entry that holds the point, in the order given.
template <class Entries, class Found>
void each_candidate(const Entries& entries, float height, const geo::GeoPoint& point, Found&& found) {
    for (const FenceIndexEntry* entry : entries) {
        if (!band_holds(entry->band, height)) continue;
        // An empty ring marks a fence that can never hold a point, so it is skipped before the
        // winding test.
        if (entry->ring.empty() || !geo::strictly_inside(point, entry->ring)) continue;
        found(FenceCandidate{entry->id, band_distance(entry->band, height)});
    }
}

}  // namespace

FenceIndexEntry polygon_from_points(const geo::Fence& fence) {
    FenceIndexEntry entry;
    entry.id = fence.id;
    // A fence without points gets an infinite box and no ring, so it is left out of the tree and
    // never matches.
    if (fence.points.empty()) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        entry.box = geo::GeoBox({-inf, -inf}, {inf, inf});
    } else {
        double min_lon = fence.points.front().longitude, max_lon = min_lon;
        double min_lat = fence.points.front().latitude, max_lat = min_lat;
        bool finite = true;
        // One extra slot in case the ring has to be closed.
        entry.ring.reserve(fence.points.size() + 1);
        for (const db::Position2d& p : fence.points) {
            min_lon = std::min(min_lon, p.longitude);
            max_lon = std::max(max_lon, p.longitude);
            min_lat = std::min(min_lat, p.latitude);
            max_lat = std::max(max_lat, p.latitude);
            finite = finite && std::isfinite(p.longitude) && std::isfinite(p.latitude);
            entry.ring.emplace_back(p.longitude, p.latitude);
        }
        entry.box = geo::GeoBox({min_lon, min_lat}, {max_lon, max_lat});
        const geo::GeoPoint& first = entry.ring.front();
        const geo::GeoPoint& last = entry.ring.back();
        // Closes the ring when the outline does not already repeat its first point, because
        // ring_side expects the last point to equal the first.
        if (first.x() != last.x() || first.y() != last.y()) entry.ring.push_back(first);
        // Any non-finite coordinate empties the ring; the box is kept, but the tree leaves this
        // entry out.
        if (!finite) entry.ring.clear();
    }
    entry.band = kEveryHeight;
    // A band is used only when max - min is at least 0.1: (1.0, 1.05) or an inverted (3, 1) falls
    // back to every height.
    if (fence.heights && !(fence.heights->second - fence.heights->first < 0.1f)) entry.band = *fence.heights;
    return entry;
}

FenceIndex build_fence_index(const std::vector<geo::Fence>& fences) {
    FenceIndex index;
    index.entries.reserve(fences.size());
    for (const geo::Fence& fence : fences) index.entries.push_back(polygon_from_points(fence));
    std::vector<std::pair<geo::GeoBox, std::uint32_t>> values;
    values.reserve(index.entries.size());
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        // An entry without a ring never holds a point; a box that is not
        // finite belongs only to such entries and would upset the packing.
        const FenceIndexEntry& entry = index.entries[i];
        if (!entry.ring.empty() && finite_box(entry.box)) values.emplace_back(entry.box, static_cast<std::uint32_t>(i));
    }
    // The range constructor packs the tree in one pass; each value's number indexes back into
    // entries.
    index.tree = FenceIndex::Tree(values.begin(), values.end());
    return index;
}

void load_fence_detector(std::vector<geo::Fence> fences) {
    FenceIndex index = build_fence_index(fences);
    // The index is stored before the list, so a reader may briefly see the new index together with
    // the old list.
    FENCE_INDEX.store(std::optional<FenceIndex>(std::move(index)));
    FENCE_LIST.store(std::move(fences));
}

std::shared_ptr<const std::vector<geo::Fence>> fence_list() { return FENCE_LIST.load(); }

std::vector<FenceCandidate> fence_candidates(std::span<const FenceIndexEntry* const> entries, float height,
                                             const geo::GeoPoint& point) {
    // Collects every candidate, not only the best, in the order of the given entries.
    std::vector<FenceCandidate> out;
    each_candidate(entries, height, point, [&](const FenceCandidate& candidate) { out.push_back(candidate); });
    return out;
}

void detect_fence(db::PositionData& position) {
    const auto index = FENCE_INDEX.load();
    // An index that was never loaded leaves the position's fence as it was.
    if (!*index) return;
    detect_fence(**index, position);
}

void detect_fence(const FenceIndex& index, db::PositionData& position) {
    // A coordinate that is not a number lies in no box.
    if (std::isnan(position.latitude) || std::isnan(position.longitude)) {
        position.fence = 0;
        return;
    }
    const geo::GeoPoint point(position.longitude, position.latitude);
    // Inline capacity covers a handful of overlapping boxes without a heap allocation.
    boost::container::small_vector<std::uint32_t, 16> hits;
    index.tree.query(bgi::intersects(point),
                     boost::make_function_output_iterator([&](const auto& value) { hits.push_back(value.second); }));
    // The tree yields hits in its own layout order; sorting their positions restores load order,
    // so on equal distances the fence listed first wins.
    std::sort(hits.begin(), hits.end());
    boost::container::small_vector<const FenceIndexEntry*, 16> entries;
    for (std::uint32_t hit : hits) entries.push_back(&index.entries[hit]);
    // The first candidate, replaced only by a strictly nearer one: a NaN
    // distance (a height that is not a number) never replaces, so the first stays.
    std::optional<FenceCandidate> best;
    each_candidate(entries, position.height, point, [&](const FenceCandidate& candidate) {
        if (!best || candidate.distance < best->distance) best = candidate;
    });
    // A fence whose id is 0 cannot be told apart from no match.
    position.fence = best ? best->id : 0;
}

}  // namespace quorvex::optimizer
