#include "locator/cache/distance_smooth.hpp"

#include <cmath>
#include <string>

#include <GeographicLib/Geodesic.hpp>
#include <spdlog/spdlog.h>

#include "optimizer/smooth_boundary.hpp"
#include "util/display_number.hpp"
#include "util/log.hpp"

namespace quorvex::locator::cache {

namespace {

constexpr auto& logger = util::log::logger<"quorvex::locator::cache::distance_smooth">;

}  // namespace

std::optional<db::Position2d> distance_smooth(double previous_latitude, double previous_longitude,
                                              float previous_height, double new_latitude, double new_longitude,
                                              const SmoothDistances& configured) {
    if (std::isnan(previous_latitude) || std::isnan(previous_longitude)) {
        return db::Position2d{new_latitude, new_longitude};
    }
    // The ellipsoid's constants and series coefficients, computed once.
    const GeographicLib::Geodesic& wgs84 = GeographicLib::Geodesic::WGS84();
    double s12 = 0, azi1 = 0, azi2 = 0;
    wgs84.Inverse(previous_latitude, previous_longitude, new_latitude, new_longitude, s12, azi1, azi2);

    auto& log = logger();
    if (log.should_log(spdlog::level::debug)) {
        log.debug("===> s12 {} azi1 {} {} {} {} {}", util::display_number(s12), util::display_number(azi1),
                   util::display_number(previous_latitude), util::display_number(previous_longitude), util::display_number(new_latitude),
                   util::display_number(new_longitude));
    }
    // A NaN new point (or a latitude beyond the poles) has no distance and no
    // direction: a step along a NaN azimuth would only carry the NaN on.
    if (std::isnan(s12) || std::isnan(azi1)) return std::nullopt;

    double max_distance = configured.max_distance;
    double smooth_distance = configured.smooth_distance;
    // The boundary is chosen by where the device was, not where it went.
    if (auto boundary = optimizer::find_smooth_boundary(previous_longitude, previous_latitude, previous_height)) {
        max_distance = boundary->max_distance;
        smooth_distance = boundary->smooth_distance;
    }
    if (s12 > configured.limit_distance) return std::nullopt;
    if (s12 < max_distance) return db::Position2d{new_latitude, new_longitude};
    db::Position2d stepped;
    wgs84.Direct(previous_latitude, previous_longitude, azi1, smooth_distance, stepped.latitude, stepped.longitude);
    return stepped;
}

}  // namespace quorvex::locator::cache
