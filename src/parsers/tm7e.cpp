/*
 * Reads and writes the 0x7E-framed tracker frame. parse_tm7e checks the start byte, the big-endian
 * length, the 8-bit sum over every byte before the last, and the header size for the kind. It then
 * returns spans into the caller's buffer. generate_tm7e builds the same layout and appends the
 * sum. The header differs by one address byte, for the gateway broadcast kind only.
 */
#include "parsers/tm7e.hpp"

#include <stdexcept>

namespace quorvex::parsers::tm7e {
namespace {

constexpr std::uint8_t kStart = 0x7E;
// Start, two length bytes, kind, two address bytes, command and sum: the shortest frame with a
// 2-byte address.
constexpr std::size_t kMinFrame = 8;

// Start, length, kind and address, so the command sits at index 6, or at index 7 for kind 5.
std::size_t header_size(std::uint8_t kind) { return kind == kKindGatewayBroadcast ? 7 : 6; }

std::uint8_t sum8(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    // The sum wraps modulo 256: bytes 200 and 100 give 44.
    for (std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

}  // namespace

util::Result<Tm7eFrame> parse_tm7e(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < kMinFrame || buffer[0] != kStart) return util::make_error("invalid tm7e packet");
    const std::size_t length = (std::size_t{buffer[1]} << 8) | buffer[2];
    // An incomplete frame is reported like a malformed one; the stream decides to wait.
    if (length == 0 || length > buffer.size()) return util::make_error("invalid tm7e packet");
    const auto frame = buffer.first(length);
    if (sum8(frame.first(length - 1)) != frame[length - 1]) return util::make_error("crc check failed");

    const std::uint8_t kind = frame[3];
    const std::size_t header = header_size(kind);
    // Leaves room for the command byte and the sum after the header, so the payload is never empty
    // and data's subspan(1) stays in range.
    if (length < header + 2) return util::make_error("invalid tm7e packet");

    Tm7eFrame out;
    out.kind = kind;
    out.addr = (std::uint32_t{frame[4]} << 8) | frame[5];
    if (kind == kKindGatewayBroadcast) out.addr = (out.addr << 8) | frame[6];
    out.cmd = frame[header];
    // Length 9 with kind 2 gives header 6: command frame[6], payload frame[6..7], data frame[7]
    // and sum frame[8].
    out.payload = frame.subspan(header, length - 1 - header);
    out.data = out.payload.subspan(1);
    out.length = static_cast<std::uint16_t>(length);
    return out;
}

std::vector<std::uint8_t> generate_tm7e(std::uint8_t kind, std::uint32_t addr, std::span<const std::uint8_t> payload) {
    // Start, two length bytes, kind, the 2- or 3-byte address and the sum; the length field counts
    // all of them, payload included.
    const std::size_t overhead = kind == kKindGatewayBroadcast ? 8 : 7;
    if (payload.size() > 0xFFFF - overhead) throw std::length_error("tm7e payload does not fit the length field");
    const std::size_t length = payload.size() + overhead;

    std::vector<std::uint8_t> out;
    out.reserve(length + 1);
    out.push_back(kStart);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(kind);
    if (kind == kKindGatewayBroadcast) out.push_back(static_cast<std::uint8_t>(addr >> 16));
    out.push_back(static_cast<std::uint8_t>(addr >> 8));
    out.push_back(static_cast<std::uint8_t>(addr));
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(sum8(out));
    return out;
}

}  // namespace quorvex::parsers::tm7e
