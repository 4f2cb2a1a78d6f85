// The readers of the settings documents that operators store (areas, fences,
// beacon places, the white list, beacon lists) on arbitrary bytes: nothing may
// crash; what reads must write and read back to the same records; and what an
// index is built from must answer point queries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/codec.hpp"
#include "optimizer/fence_detector.hpp"
#include "optimizer/height_projector.hpp"
#include "optimizer/rssi_locator_conf.hpp"

namespace {

using namespace quorvex;

void probe(const optimizer::AreaIndex& areas, const optimizer::FenceIndex& fences, double latitude,
           double longitude, float height) {
    db::PositionData p;
    p.latitude = latitude;
    p.longitude = longitude;
    p.height = height;
    optimizer::project_area_height(areas, p);
    optimizer::detect_fence(fences, p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const optimizer::AreaIndex no_areas = optimizer::build_area_index({});
    static const optimizer::FenceIndex no_fences = optimizer::build_fence_index({});
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto areas = optimizer::geo::read_areas(text)) {
        auto again = optimizer::geo::read_areas(optimizer::geo::write_areas(*areas));
        if (!again || optimizer::geo::write_areas(*again) != optimizer::geo::write_areas(*areas)) __builtin_trap();
        const auto index = optimizer::build_area_index(*areas);
        for (const auto& area : *areas) {
            for (const auto& t : area.data) probe(index, no_fences, t.a.latitude, t.a.longitude, static_cast<float>(t.a.height));
        }
    }
    if (auto fences = optimizer::geo::read_fences(text)) {
        auto again = optimizer::geo::read_fences(optimizer::geo::write_fences(*fences));
        if (!again || optimizer::geo::write_fences(*again) != optimizer::geo::write_fences(*fences)) __builtin_trap();
        const auto index = optimizer::build_fence_index(*fences);
        for (const auto& fence : *fences) {
            for (const auto& p : fence.points) probe(no_areas, index, p.latitude, p.longitude, 1.0f);
        }
    }
    if (auto conf = optimizer::read_rssi_locator_conf(text)) {
        auto again = optimizer::read_rssi_locator_conf(optimizer::write_rssi_locator_conf(*conf));
        if (!again || !(*again == *conf)) __builtin_trap();
    }
    (void)json::from_json<std::vector<std::uint64_t>>(text);
    (void)json::from_json<std::vector<db::RssiBeaconData>>(text);
    return 0;
}
