#include "parsers/jt808/parse_808.hpp"

#include <cstring>

#include <fmt/format.h>

#include "parsers/jt808/generate_808.hpp"

namespace quorvex::parsers::jt808 {
namespace {

constexpr std::uint8_t kDelimiter = 0x7E;
constexpr std::uint8_t kEscape = 0x7D;
constexpr std::size_t kHeader = 12;

}  // namespace

util::Result<Jt808Frame> parse_frame_808(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] != kDelimiter) return util::make_error("invalid 808 data");

    // Escapes are resolved from the last towards the first, so the byte after an
    // escape is the already resolved one (7D 7D 01 gives F9). Filling the buffer
    // from its end does exactly that in one pass.
    std::vector<std::uint8_t> buf(bytes.size());
    std::size_t w = buf.size();
    for (std::size_t j = bytes.size(); j-- > 0;) {
        if (bytes[j] == kEscape) {
            if (w == buf.size()) return util::make_error("invalid 808 data");
            buf[w] = static_cast<std::uint8_t>(buf[w] + kEscape - 1);
        } else {
            buf[--w] = bytes[j];
        }
    }
    const std::size_t unescaped = buf.size() - w;
    if (unescaped < 3) return util::make_error("Failed to pop xor from bytes");

    // Drop the opening 0x7E and whatever byte closes the frame; the check code precedes it.
    const std::size_t begin = w + 1;
    const std::size_t end = buf.size() - 2;
    const std::uint8_t received = buf[end];
    std::uint8_t computed = 0;
    for (std::size_t i = begin; i < end; ++i) computed ^= buf[i];
    if (computed != received)
        return util::make_error(fmt::format("check xor failed {:02x} != {:02x}", computed, received));

    const std::size_t size = end - begin;
    if (size < 10) return util::make_error("failed to fill whole buffer");
    const std::uint8_t* h = buf.data() + begin;

    Jt808Frame frame;
    for (std::size_t i = 4; i < 10; ++i) {
        const unsigned high = h[i] >> 4;
        const unsigned low = h[i] & 0x0F;
        if (high > 9 || low > 9) return util::make_error("invalid digit found in string");
        frame.mac = frame.mac * 100 + high * 10 + low;
    }
    if (size < kHeader) return util::make_error("failed to fill whole buffer");
    frame.msg_id = static_cast<std::uint16_t>((h[0] << 8) | h[1]);
    frame.serial = static_cast<std::uint16_t>((h[10] << 8) | h[11]);

    // Reuse the buffer for the body: no second allocation on the hot path.
    const std::size_t body = size - kHeader;
    if (body > 0) std::memmove(buf.data(), h + kHeader, body);
    buf.resize(body);
    frame.body = std::move(buf);
    return frame;
}

util::Result<std::vector<std::uint8_t>> general_response_8001(const Jt808Frame& frame) {
    const std::uint8_t body[5] = {
        static_cast<std::uint8_t>(frame.serial >> 8),
        static_cast<std::uint8_t>(frame.serial),
        static_cast<std::uint8_t>(frame.msg_id >> 8),
        static_cast<std::uint8_t>(frame.msg_id),
        0x00,
    };
    return build_frame_808(frame.mac, kPlatformResponse, sizeof body, frame.serial, body);
}

}  // namespace quorvex::parsers::jt808
