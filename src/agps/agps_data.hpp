#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// The satellite assistance data last received from the assistance-data
// broker: one time block, replaced whole, and the latest ephemeris blocks,
// oldest first. Both cells live for the whole process and start empty.
namespace quorvex::agps {

// More ephemeris blocks than this and the oldest one goes.
inline constexpr std::size_t kMaxEphemerisBlocks = 12;

std::vector<std::uint8_t> agps_time_data();
void replace_agps_time_data(std::span<const std::uint8_t> block);

std::vector<std::vector<std::uint8_t>> agps_ephemeris();
void append_agps_ephemeris(std::span<const std::uint8_t> block);

// Both cells as one value, replaced whole, so that one reply carries a
// consistent pair.
struct AgpsSnapshot {
    std::vector<std::uint8_t> time;
    std::vector<std::vector<std::uint8_t>> ephemeris;
};
std::shared_ptr<const AgpsSnapshot> agps_snapshot();

}  // namespace quorvex::agps
