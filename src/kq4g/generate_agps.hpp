#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "agps/agps_data.hpp"

namespace quorvex::kq4g {

// The reply to a tracker's assistance-data request (command 7): a tm7e frame
// of the request's kind and address whose payload is 0x07, the time block and
// the ephemeris blocks in order, nothing between them. When the blocks would
// overflow the frame, the oldest ephemeris blocks are left out until it fits;
// a time block too large on its own gives no reply (with a warning).
std::optional<std::vector<std::uint8_t>> build_agps_reply(const agps::AgpsSnapshot& data, std::uint32_t addr,
                                                          std::uint8_t kind);

// The same from the process-wide assistance data.
std::optional<std::vector<std::uint8_t>> generate_agps_reply(std::uint32_t addr, std::uint8_t kind);

}  // namespace quorvex::kq4g
