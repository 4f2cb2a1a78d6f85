#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvex::kq4g {

// The assistance data at one moment, as the frames carry it: one time block and
// the ephemeris blocks, oldest first. Whoever keeps the data hands it over whole,
// so that one frame carries a consistent pair.
struct AgpsSnapshot {
    std::vector<std::uint8_t> time;
    std::vector<std::vector<std::uint8_t>> ephemeris;
};

// A tm7e frame carrying the assistance data: the payload is the command byte,
// the time block and the ephemeris blocks in order, nothing between them.
struct AgpsFrame {
    std::vector<std::uint8_t> frame;
    std::size_t blocks = 0;    // ephemeris blocks carried
    std::size_t left_out = 0;  // oldest ephemeris blocks left out to fit
};

// The largest payload (command byte included) whose length a frame of the kind
// can state in its 16-bit length field.
std::size_t max_tm7e_payload(std::uint8_t kind);

// The frame whose payload holds at most `max_payload` bytes: the oldest
// ephemeris blocks are left out until it fits; nothing when the command byte
// and the time block alone do not fit. Logs nothing: each caller tells what it
// left out under its own target.
std::optional<AgpsFrame> build_agps_frame(const AgpsSnapshot& data, std::uint8_t command, std::uint8_t kind,
                                          std::uint32_t addr, std::size_t max_payload);

// The reply to a tracker's assistance-data request (command 7): the frame of
// the request's kind and address with command 0x07, as large as the frame's
// length field allows; a time block too large on its own gives no reply (with
// a warning).
std::optional<std::vector<std::uint8_t>> build_agps_reply(const AgpsSnapshot& data, std::uint32_t addr,
                                                          std::uint8_t kind);

}  // namespace quorvex::kq4g
