#include "parsers/jt808/generate_808.hpp"

#include <array>

namespace quorvex::parsers::jt808 {
namespace {

constexpr std::uint8_t kDelimiter = 0x7E;
constexpr std::uint8_t kEscape = 0x7D;
constexpr std::uint64_t kMaxDigits16 = 9'999'999'999'999'999ULL;

void push_escaped(std::vector<std::uint8_t>& out, std::uint8_t b) {
    if (b == kDelimiter) {
        out.push_back(kEscape);
        out.push_back(0x02);
    } else if (b == kEscape) {
        out.push_back(kEscape);
        out.push_back(0x01);
    } else {
        out.push_back(b);
    }
}

}  // namespace

util::Result<std::vector<std::uint8_t>> build_frame_808(std::uint64_t mac, std::uint16_t msg_id,
                                                        std::uint16_t attributes, std::uint16_t serial,
                                                        std::span<const std::uint8_t> body) {
    if (mac > kMaxDigits16) return util::make_error("number too large to fit in target type");

    std::array<std::uint8_t, 12> header{};
    header[0] = static_cast<std::uint8_t>(msg_id >> 8);
    header[1] = static_cast<std::uint8_t>(msg_id);
    header[2] = static_cast<std::uint8_t>(attributes >> 8);
    header[3] = static_cast<std::uint8_t>(attributes);
    // Only the last 12 digits fit the six BCD bytes; longer numbers lose their leading digits.
    std::uint64_t digits = mac;
    for (int i = 9; i >= 4; --i) {
        const auto low = static_cast<std::uint8_t>(digits % 10);
        digits /= 10;
        const auto high = static_cast<std::uint8_t>(digits % 10);
        digits /= 10;
        header[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    header[10] = static_cast<std::uint8_t>(serial >> 8);
    header[11] = static_cast<std::uint8_t>(serial);

    std::uint8_t check = 0;
    for (std::uint8_t b : header) check ^= b;
    for (std::uint8_t b : body) check ^= b;

    std::vector<std::uint8_t> out;
    out.reserve(2 + (header.size() + body.size() + 1) * 2);
    out.push_back(kDelimiter);
    for (std::uint8_t b : header) push_escaped(out, b);
    for (std::uint8_t b : body) push_escaped(out, b);
    push_escaped(out, check);
    out.push_back(kDelimiter);
    return out;
}

}  // namespace quorvex::parsers::jt808
