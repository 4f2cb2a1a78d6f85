#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.hpp"

// JT/T 808 frames as the 4G trackers send them: a 12-byte header (message id,
// body attributes, 6-byte BCD device number, serial number), the body and an
// XOR check code, escaped and enclosed in 0x7E. The attributes word is never
// interpreted, so sub-packages and protocol versions are not recognised.
namespace quorvex::parsers::jt808 {

inline constexpr std::uint16_t kTerminalResponse = 0x0001;
inline constexpr std::uint16_t kTimeRequest = 0x0109;
inline constexpr std::uint16_t kLocationReport = 0x0200;
inline constexpr std::uint16_t kPlatformResponse = 0x8001;
inline constexpr std::uint16_t kTimeReply = 0x8109;

struct Jt808Frame {
    std::uint16_t msg_id = 0;
    std::uint64_t mac = 0;  // the 12 BCD digits of the device number read as one decimal number
    std::uint16_t serial = 0;
    std::vector<std::uint8_t> body;  // unescaped, without header and check code
};

// Decodes one whole frame, opening 0x7E to closing delimiter inclusive.
util::Result<Jt808Frame> parse_frame_808(std::span<const std::uint8_t> bytes);

// Whether `bytes`, opening 0x7E to closing delimiter inclusive, would decode:
// escapes, check code, a whole header and a decimal device number, checked
// without building the frame. The stream cutter tells frames apart with it.
bool frame_808_intact(std::span<const std::uint8_t> bytes);

}  // namespace quorvex::parsers::jt808
