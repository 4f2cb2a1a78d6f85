/*
 * Holds the latest assistance data as one immutable snapshot that is replaced whole. Readers load
 * the current pointer without locking. Each writer copies the snapshot under a mutex, changes the
 * copy and stores it back. A tracker reply is built from a single loaded snapshot, so its time and
 * ephemeris come from the same version.
 */
#include "agps/agps_data.hpp"

#include <mutex>

#include "util/snapshot.hpp"

namespace quorvex::agps {
namespace {

// Readers (the replies to the trackers) load the pair without a lock; the
// writers (the assistance-data client) build the next pair under one.
struct AgpsTables {
    // Serializes writers so two concurrent updates cannot copy the same snapshot and lose one
    // change.
    std::mutex writer;
    util::Snapshot<kq4g::AgpsSnapshot> current;
};

AgpsTables& tables() {
    static auto* const instance = new AgpsTables;  // outlives every thread
    return *instance;
}

}  // namespace

std::vector<std::uint8_t> agps_time_data() { return tables().current.load()->time; }

void replace_agps_time_data(std::span<const std::uint8_t> block) {
    auto& cells = tables();
    std::lock_guard hold(cells.writer);
    // A copy, because readers may still hold the current snapshot.
    kq4g::AgpsSnapshot next = *cells.current.load();
    next.time.assign(block.begin(), block.end());
    cells.current.store(std::move(next));
}

std::vector<std::vector<std::uint8_t>> agps_ephemeris() { return tables().current.load()->ephemeris; }

void append_agps_ephemeris(std::span<const std::uint8_t> block) {
    auto& cells = tables();
    std::lock_guard hold(cells.writer);
    kq4g::AgpsSnapshot next = *cells.current.load();
    next.ephemeris.emplace_back(block.begin(), block.end());
    // Keeps at most kMaxEphemerisBlocks, so the thirteenth append drops the oldest block.
    if (next.ephemeris.size() > kMaxEphemerisBlocks) next.ephemeris.erase(next.ephemeris.begin());
    cells.current.store(std::move(next));
}

std::shared_ptr<const kq4g::AgpsSnapshot> agps_snapshot() { return tables().current.load(); }

void reset_agps_data_for_tests() {
    auto& cells = tables();
    std::lock_guard hold(cells.writer);
    // Taken under the writer lock so a reset cannot interleave with an append's copy and store.
    cells.current.store(kq4g::AgpsSnapshot{});
}

std::optional<std::vector<std::uint8_t>> generate_agps_reply(std::uint32_t addr, std::uint8_t kind) {
    return kq4g::build_agps_reply(*agps_snapshot(), addr, kind);
}

}  // namespace quorvex::agps
