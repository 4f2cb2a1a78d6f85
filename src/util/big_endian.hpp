#pragma once

#include <cstdint>

// Big-endian (network order) integers as the device frames write them. The
// caller has checked that the bytes are there.
namespace quorvex::util {

constexpr std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

constexpr std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace quorvex::util
