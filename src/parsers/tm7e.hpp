#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.hpp"

// The 0x7E-framed tracker frame of the 4G trackers and the NB-IoT devices:
// 0x7E, a 16-bit total length, the kind, a 2-byte address (3 bytes for kind 5),
// the command, data and an 8-bit sum. The length alone delimits a frame, so
// 0x7E may appear anywhere inside it.
namespace quorvex::parsers::tm7e {

inline constexpr std::uint8_t kKindResponse = 2;          // 4G tracker command responses and their replies
inline constexpr std::uint8_t kKindGatewayBroadcast = 5;  // the only kind with a 3-byte address
inline constexpr std::uint8_t kKindLocation = 0x80;

// A view on the first `length` bytes of the buffer it was found in: valid while
// that buffer stays unchanged.
struct Tm7eFrame {
    std::uint8_t kind = 0;
    std::uint32_t addr = 0;
    std::uint8_t cmd = 0;
    std::span<const std::uint8_t> payload;  // the command byte, then the data
    std::span<const std::uint8_t> data;     // the payload without its command byte
    std::uint16_t length = 0;               // bytes the frame occupies at the head of the buffer
};

// Recognises the frame at the head of `buffer` and looks at nothing past it.
// Errors: "invalid tm7e packet" (too short, no 0x7E, incomplete) and "crc check failed".
util::Result<Tm7eFrame> parse_tm7e(std::span<const std::uint8_t> buffer);

// Writes the two (three for kind 5) low bytes of `addr`. The payload, command
// byte first, must fit the 16-bit length field (65528 bytes, 65527 for kind 5);
// a longer one is a programming error and throws std::length_error.
std::vector<std::uint8_t> generate_tm7e(std::uint8_t kind, std::uint32_t addr, std::span<const std::uint8_t> payload);

}  // namespace quorvex::parsers::tm7e
