/*
 * Builds outgoing JT/T 808 frames: a 12-byte big-endian header with the device number in BCD, the
 * body and an XOR check over both. Each byte is escaped, and all of it sits between 0x7E
 * delimiters. The general response is one such frame.
 */
#include "parsers/jt808/generate_808.hpp"

#include <array>

namespace quorvex::parsers::jt808 {
namespace {

constexpr std::uint8_t kDelimiter = 0x7E;
constexpr std::uint8_t kEscape = 0x7D;
constexpr std::uint64_t kMaxDigits16 = 9'999'999'999'999'999ULL;

// Writes `b` escaped at `at` and returns the position after it.
std::uint8_t* put_escaped(std::uint8_t* at, std::uint8_t b) {
    // 0x7E becomes 7D 02 and 0x7D becomes 7D 01, so no delimiter appears inside the frame.
    if (b == kDelimiter || b == kEscape) {
        *at++ = kEscape;
        *at++ = b == kDelimiter ? 0x02 : 0x01;
    } else {
        *at++ = b;
    }
    return at;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> build_frame_808(std::uint64_t mac, std::uint16_t msg_id,
                                                        std::uint16_t attributes, std::uint16_t serial,
                                                        std::span<const std::uint8_t> body) {
    // Numbers of 13 to 16 digits pass this test and are cut to their last 12 digits below.
    if (mac > kMaxDigits16) return util::make_error("number too large to fit in target type");

    std::array<std::uint8_t, 12> header{};
    header[0] = static_cast<std::uint8_t>(msg_id >> 8);
    header[1] = static_cast<std::uint8_t>(msg_id);
    header[2] = static_cast<std::uint8_t>(attributes >> 8);
    header[3] = static_cast<std::uint8_t>(attributes);
    // Only the last 12 digits fit the six BCD bytes; longer numbers lose their leading digits.
    std::uint64_t digits = mac;
    // Two digits per byte, from the last byte back: 123456789012 fills header bytes 4 to 9 with 12
    // 34 56 78 90 12.
    for (int i = 9; i >= 4; --i) {
        const auto low = static_cast<std::uint8_t>(digits % 10);
        digits /= 10;
        const auto high = static_cast<std::uint8_t>(digits % 10);
        digits /= 10;
        header[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    header[10] = static_cast<std::uint8_t>(serial >> 8);
    header[11] = static_cast<std::uint8_t>(serial);

    // The check covers the unescaped header and body, and is itself escaped like any other byte.
    std::uint8_t check = 0;
    for (std::uint8_t b : header) check ^= b;
    for (std::uint8_t b : body) check ^= b;

    // Room for every byte escaped; the frame is cut to its length at the end.
    std::vector<std::uint8_t> out(2 + (header.size() + body.size() + 1) * 2);
    std::uint8_t* at = out.data();
    *at++ = kDelimiter;
    for (std::uint8_t b : header) at = put_escaped(at, b);
    for (std::uint8_t b : body) at = put_escaped(at, b);
    at = put_escaped(at, check);
    *at++ = kDelimiter;
    // Each of the 13-plus-body bytes may double, so a 5-byte body needs at most 38 bytes before
    // this trim.
    out.resize(static_cast<std::size_t>(at - out.data()));
    return out;
}

util::Result<std::vector<std::uint8_t>> general_response_8001(const Jt808Frame& frame) {
    const std::uint8_t body[5] = {
        static_cast<std::uint8_t>(frame.serial >> 8),
        static_cast<std::uint8_t>(frame.serial),
        static_cast<std::uint8_t>(frame.msg_id >> 8),
        static_cast<std::uint8_t>(frame.msg_id),
        0x00,
    };
    // The attributes word carries the body length, 5, and the frame takes the request's serial as
    // its own.
    return build_frame_808(frame.mac, kPlatformResponse, sizeof body, frame.serial, body);
}

}  // namespace quorvex::parsers::jt808
