/*
 * Packs an assistance-data snapshot into one tm7e frame. The payload is a command byte, the time
 * block and as many of the newest ephemeris blocks as fit a byte budget. build_agps_frame does the
 * fitting and reports how many blocks it kept and left out. build_agps_reply uses the largest
 * budget the kind's length field allows and logs the outcome.
 */
#include "kq4g/generate_agps.hpp"

#include <algorithm>

#include <spdlog/logger.h>

#include "parsers/tm7e.hpp"
#include "util/log.hpp"

namespace quorvex::kq4g {
namespace {

constexpr std::uint8_t kAgpsCommand = 0x07;

constexpr auto& logger = util::log::logger<"quorvex::kq4g::generate_agps">;

}  // namespace

std::size_t max_tm7e_payload(std::uint8_t kind) {
    // Subtracts 8 bytes for the gateway-broadcast kind and 7 for any other from 0xFFFF, giving
    // 65527 or 65528.
    return 0xFFFF - (kind == parsers::tm7e::kKindGatewayBroadcast ? 8 : 7);
}

std::optional<AgpsFrame> build_agps_frame(const AgpsSnapshot& data, std::uint8_t command, std::uint8_t kind,
                                          std::uint32_t addr, std::size_t max_payload) {
    // A caller's budget can shrink the length-field bound but never exceed it.
    const std::size_t capacity = std::min(max_payload, max_tm7e_payload(kind));
    std::size_t size = 1 + data.time.size();
    if (size > capacity) return std::nullopt;
    // Keep the newest blocks that fit: walk back from the end of the list.
    std::size_t first = data.ephemeris.size();
    // The walk stops at the first block that does not fit, so the kept blocks are always a run at
    // the end of the list. With capacity 100, a 9-byte time block and blocks of 40, 30 and 50:
    // size starts at 10, becomes 60, then 90, and 40 more would exceed 100, so first is 1.
    while (first > 0 && size + data.ephemeris[first - 1].size() <= capacity) {
        --first;
        size += data.ephemeris[first].size();
    }

    std::vector<std::uint8_t> payload;
    payload.reserve(size);
    payload.push_back(command);
    payload.insert(payload.end(), data.time.begin(), data.time.end());
    for (std::size_t i = first; i < data.ephemeris.size(); ++i)
        payload.insert(payload.end(), data.ephemeris[i].begin(), data.ephemeris[i].end());
    // blocks counts from first to the end; left_out equals first, the number of blocks skipped at
    // the front.
    return AgpsFrame{parsers::tm7e::generate_tm7e(kind, addr, payload), data.ephemeris.size() - first, first};
}

std::optional<std::vector<std::uint8_t>> build_agps_reply(const AgpsSnapshot& data, std::uint32_t addr,
                                                          std::uint8_t kind) {
    auto built = build_agps_frame(data, kAgpsCommand, kind, addr, max_tm7e_payload(kind));
    if (!built) {
        logger().warn("time block of {} bytes does not fit a reply frame", data.time.size());
        return std::nullopt;
    }
    if (built->left_out > 0)
        logger().warn("{} oldest ephemeris blocks left out to fit the reply frame", built->left_out);
    logger().info("generate_agps {} {}", built->blocks, built->frame.size());
    return std::move(built->frame);
}

}  // namespace quorvex::kq4g
