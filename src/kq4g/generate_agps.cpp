#include "kq4g/generate_agps.hpp"

#include <spdlog/logger.h>

#include "parsers/tm7e.hpp"
#include "util/log.hpp"

namespace quorvex::kq4g {
namespace {

constexpr std::uint8_t kAgpsCommand = 0x07;

constexpr auto& logger = util::log::logger<"quorvex::kq4g::generate_agps">;

}  // namespace

std::optional<std::vector<std::uint8_t>> build_agps_reply(const agps::AgpsSnapshot& data, std::uint32_t addr,
                                                          std::uint8_t kind) {
    const std::size_t capacity = 0xFFFF - (kind == parsers::tm7e::kKindGatewayBroadcast ? 8 : 7);
    std::size_t size = 1 + data.time.size();
    if (size > capacity) {
        logger().warn("time block of {} bytes does not fit a reply frame", data.time.size());
        return std::nullopt;
    }
    // Keep the newest blocks that fit: walk back from the end of the list.
    std::size_t first = data.ephemeris.size();
    while (first > 0 && size + data.ephemeris[first - 1].size() <= capacity) {
        --first;
        size += data.ephemeris[first].size();
    }
    if (first > 0) logger().warn("{} oldest ephemeris blocks left out to fit the reply frame", first);

    std::vector<std::uint8_t> payload;
    payload.reserve(size);
    payload.push_back(kAgpsCommand);
    payload.insert(payload.end(), data.time.begin(), data.time.end());
    for (std::size_t i = first; i < data.ephemeris.size(); ++i)
        payload.insert(payload.end(), data.ephemeris[i].begin(), data.ephemeris[i].end());
    auto frame = parsers::tm7e::generate_tm7e(kind, addr, payload);
    logger().info("generate_agps {} {}", data.ephemeris.size() - first, frame.size());
    return frame;
}

std::optional<std::vector<std::uint8_t>> generate_agps_reply(std::uint32_t addr, std::uint8_t kind) {
    return build_agps_reply(*agps::agps_snapshot(), addr, kind);
}

}  // namespace quorvex::kq4g
