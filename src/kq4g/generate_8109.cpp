/*
 * Builds the JT808 0x8109 time reply. It shifts a clock instant to the trackers' fixed UTC+8,
 * splits it into calendar fields, packs them into an eight-byte body and hands that body to the
 * JT808 frame builder. generate_8109 reads the system clock; generate_8109_at takes the instant
 * from its caller.
 */
#include "kq4g/generate_8109.hpp"

#include <spdlog/logger.h>

#include "parsers/jt808/generate_808.hpp"
#include "parsers/jt808/parse_808.hpp"
#include "util/log.hpp"

namespace quorvex::kq4g {
namespace {

constexpr auto& logger = util::log::logger<"quorvex::kq4g::generate_8109">;

// The trackers keep China Standard Time, which has no daylight saving.
constexpr std::chrono::hours kDeviceOffset{8};

}  // namespace

util::Result<std::vector<std::uint8_t>> generate_8109_at(std::uint64_t mac, std::uint16_t serial,
                                                         std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Flooring to whole seconds before adding the offset leaves no subseconds for hh_mm_ss. The
    // offset alone can change the day: 16:30:05.7 UTC becomes 00:30:05 of the next local day.
    const auto local = floor<seconds>(now) + kDeviceOffset;
    const auto day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss time{local - day};

    const int y = static_cast<int>(date.year());
    const unsigned mo = static_cast<unsigned>(date.month());
    const unsigned d = static_cast<unsigned>(date.day());
    const auto h = static_cast<unsigned>(time.hours().count());
    const auto mi = static_cast<unsigned>(time.minutes().count());
    const auto s = static_cast<unsigned>(time.seconds().count());
    logger().debug("当前时间: {}-{}-{} {}:{}:{}", y, mo, d, h, mi, s);

    // The body holds the year as two big-endian bytes, then one byte each for month, day, hour,
    // minute and second, then a zero byte. sizeof body (8) is the length given to the builder.
    const std::uint8_t body[8] = {
        static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y),
        static_cast<std::uint8_t>(mo),     static_cast<std::uint8_t>(d),
        static_cast<std::uint8_t>(h),      static_cast<std::uint8_t>(mi),
        static_cast<std::uint8_t>(s),      0x00,
    };
    return parsers::jt808::build_frame_808(mac, parsers::jt808::kTimeReply, sizeof body, serial, body);
}

util::Result<std::vector<std::uint8_t>> generate_8109(std::uint64_t mac, std::uint16_t serial) {
    return generate_8109_at(mac, serial, std::chrono::system_clock::now());
}

}  // namespace quorvex::kq4g
