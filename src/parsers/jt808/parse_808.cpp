#include "parsers/jt808/parse_808.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>


namespace quorvex::parsers::jt808 {
namespace {

constexpr std::uint8_t kDelimiter = 0x7E;
constexpr std::uint8_t kEscape = 0x7D;
constexpr std::size_t kHeader = 12;

// A frame without escapes (the common case) is its own unescaped form.
util::Result<Jt808Frame> parse_unescaped(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 3) return util::make_error("Failed to pop xor from bytes");
    const std::size_t end = bytes.size() - 2;
    const std::uint8_t received = bytes[end];
    std::uint8_t computed = 0;
    for (std::size_t i = 1; i < end; ++i) computed ^= bytes[i];
    if (computed != received)
        return util::make_error(fmt::format("check xor failed {:02x} != {:02x}", computed, received));
    const std::size_t size = end - 1;
    if (size < 10) return util::make_error("failed to fill whole buffer");
    const std::uint8_t* h = bytes.data() + 1;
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
    frame.body.assign(h + kHeader, h + size);
    return frame;
}

}  // namespace

bool frame_808_intact(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] != kDelimiter || bytes.back() == kEscape) return false;
    // The unescaped length: every escape merges with the byte after it.
    std::size_t n = bytes.size();
    const bool escaped = std::memchr(bytes.data(), kEscape, bytes.size()) != nullptr;
    if (escaped) n -= static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), kEscape));
    // Opening delimiter, header, check code, closing byte.
    if (n < kHeader + 3) return false;

    auto decimal = [](std::uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; };
    if (!escaped) {
        // Header and body between the opening delimiter and the check code.
        std::uint8_t computed = 0;
        for (std::size_t i = 1; i + 2 < n; ++i) computed ^= bytes[i];
        bool digits = true;
        for (std::size_t i = 5; i <= 10; ++i) digits = digits && decimal(bytes[i]);
        return digits && computed == bytes[n - 2];
    }

    // Resolved from the last escape towards the first, as the decoder does: an
    // escape changes the byte after it, already resolved.
    std::uint8_t computed = 0;
    std::uint8_t received = 0;
    bool digits = true;
    auto take = [&](std::size_t at, std::uint8_t value) {
        if (at == n - 2) {
            received = value;
        } else if (at >= 1 && at + 2 < n) {
            computed ^= value;
            // The device number's 12 BCD digits, header bytes 4 to 9.
            if (at >= 5 && at <= 10) digits = digits && decimal(value);
        }
    };
    std::size_t at = n;
    std::uint8_t front = 0;
    for (std::size_t j = bytes.size(); j-- > 0;) {
        if (bytes[j] == kEscape) {
            front = static_cast<std::uint8_t>(front + kEscape - 1);
            continue;
        }
        if (at < n) take(at, front);
        front = bytes[j];
        --at;
    }
    return digits && computed == received;
}

util::Result<Jt808Frame> parse_frame_808(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] != kDelimiter) return util::make_error("invalid 808 data");

    if (std::memchr(bytes.data(), kEscape, bytes.size()) == nullptr) return parse_unescaped(bytes);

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

}  // namespace quorvex::parsers::jt808
