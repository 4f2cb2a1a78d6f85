#include "agps/agps_data.hpp"

#include <mutex>
#include <shared_mutex>

namespace quorvex::agps {
namespace {

// Each cell is held for a copy or a swap only, never while a reply is sent.
struct TimeCell {
    std::shared_mutex lock;
    std::vector<std::uint8_t> block;
};

struct EphemerisCell {
    std::shared_mutex lock;
    std::vector<std::vector<std::uint8_t>> blocks;
};

TimeCell& time_cell() {
    static TimeCell instance;
    return instance;
}

EphemerisCell& ephemeris_cell() {
    static EphemerisCell instance;
    return instance;
}

}  // namespace

std::vector<std::uint8_t> agps_time_data() {
    auto& cell = time_cell();
    std::shared_lock hold(cell.lock);
    return cell.block;
}

void replace_agps_time_data(std::span<const std::uint8_t> block) {
    std::vector<std::uint8_t> next(block.begin(), block.end());
    auto& cell = time_cell();
    std::unique_lock hold(cell.lock);
    cell.block.swap(next);
}

std::vector<std::vector<std::uint8_t>> agps_ephemeris() {
    auto& cell = ephemeris_cell();
    std::shared_lock hold(cell.lock);
    return cell.blocks;
}

void append_agps_ephemeris(std::span<const std::uint8_t> block) {
    std::vector<std::uint8_t> next(block.begin(), block.end());
    auto& cell = ephemeris_cell();
    std::unique_lock hold(cell.lock);
    cell.blocks.push_back(std::move(next));
    if (cell.blocks.size() > kMaxEphemerisBlocks) cell.blocks.erase(cell.blocks.begin());
}

AgpsSnapshot agps_snapshot() {
    auto& time = time_cell();
    auto& ephemeris = ephemeris_cell();
    std::shared_lock hold_time(time.lock);
    std::shared_lock hold_ephemeris(ephemeris.lock);
    return {time.block, ephemeris.blocks};
}

}  // namespace quorvex::agps
