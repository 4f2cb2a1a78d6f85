#include "gateway/uplink_backlog.hpp"

#include <spdlog/logger.h>

#include "util/log.hpp"

namespace quorvex::gateway {

namespace {

constexpr auto& logger = util::log::logger<"quorvex::mqtt">;

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

bool UplinkBacklog::try_take() {
    if (in_flight_.fetch_add(1, std::memory_order_relaxed) < limit_) return true;
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    // Only a refusal reads the clock: a message taken costs two atomic additions.
    const std::int64_t now = now_ticks();
    if (not_taken_.fetch_add(1, std::memory_order_relaxed) == 0) {
        told_at_.store(now, std::memory_order_relaxed);
    } else if (std::chrono::steady_clock::duration(now - told_at_.load(std::memory_order_relaxed)) >= repeat_) {
        // The episode goes on: what it has not taken so far is told now; the
        // next refusal starts the count again.
        tell(not_taken_.exchange(0, std::memory_order_relaxed));
    }
    return false;
}

void UplinkBacklog::release() {
    // Release: a reader that sees the count fall also sees what the message's work did before.
    const std::size_t left = in_flight_.fetch_sub(1, std::memory_order_release) - 1;
    // Each count is passed once on the way down, so an episode ends once.
    if (left == limit_ / 2 && not_taken_.load(std::memory_order_relaxed) != 0) {
        if (const std::uint64_t count = not_taken_.exchange(0, std::memory_order_relaxed)) tell(count);
    }
}

std::shared_ptr<const void> take_place(const std::shared_ptr<UplinkBacklog>& backlog) {
    if (!backlog->try_take()) return nullptr;
    // The deleter runs once, on whichever thread drops the last copy.
    return std::shared_ptr<const void>(backlog.get(), [backlog](const void*) { backlog->release(); });
}

void UplinkBacklog::tell(std::uint64_t not_taken) const {
    if (not_taken == 0) return;
    logger().warn("MQTT uplink backlog full: {} messages not taken while {} were being handled", not_taken, limit_);
}

}  // namespace quorvex::gateway
