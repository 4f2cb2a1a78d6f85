#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "parsers/jt808/parse_808.hpp"
#include "util/result.hpp"

namespace quorvex::parsers::jt808 {

// Builds an escaped, delimited frame. The device number is written as its last
// 12 decimal digits; one of more than 16 digits is refused with
// "number too large to fit in target type".
util::Result<std::vector<std::uint8_t>> build_frame_808(std::uint64_t mac, std::uint16_t msg_id,
                                                        std::uint16_t attributes, std::uint16_t serial,
                                                        std::span<const std::uint8_t> body);

// The platform general response 0x8001 that acknowledges `frame`; it reuses the
// request's serial number.
util::Result<std::vector<std::uint8_t>> general_response_8001(const Jt808Frame& frame);

}  // namespace quorvex::parsers::jt808
