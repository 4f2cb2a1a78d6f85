#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kq4g/generate_agps.hpp"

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
std::shared_ptr<const kq4g::AgpsSnapshot> agps_snapshot();

// Empties both cells, as the process started. Only tests call it, between
// cases; the server keeps what it received until it exits.
void reset_agps_data_for_tests();

// The reply to a tracker's assistance-data request (command 7) from the data
// held now; none when the time block alone does not fit a frame.
std::optional<std::vector<std::uint8_t>> generate_agps_reply(std::uint32_t addr, std::uint8_t kind);

}  // namespace quorvex::agps
