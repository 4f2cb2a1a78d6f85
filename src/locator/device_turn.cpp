#include "locator/device_turn.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "redis/client/waitable.hpp"

namespace quorvex::locator {

namespace {

// Enough locks that passes of different devices seldom meet on one.
constexpr std::size_t kShards = 64;

std::size_t shard_of(std::uint64_t mac) {
    // Device numbers often differ only in their low digits: mix them first.
    mac ^= mac >> 33;
    mac *= 0xff51afd7ed558ccdULL;
    mac ^= mac >> 33;
    return mac % kShards;
}

}  // namespace

struct DeviceTurns::Shard {
    std::mutex mutex;
    // One entry per busy device: the passes waiting behind the one that works.
    std::unordered_map<std::uint64_t, std::deque<std::shared_ptr<redis::Waitable>>> waiting;
};

DeviceTurn::DeviceTurn(DeviceTurn&& other) noexcept : turns_(other.turns_), mac_(other.mac_) { other.turns_ = nullptr; }

DeviceTurn& DeviceTurn::operator=(DeviceTurn&& other) noexcept {
    if (this != &other) {
        release();
        turns_ = other.turns_;
        mac_ = other.mac_;
        other.turns_ = nullptr;
    }
    return *this;
}

DeviceTurn::~DeviceTurn() { release(); }

void DeviceTurn::release() {
    if (turns_ == nullptr) return;
    DeviceTurns* turns = turns_;
    turns_ = nullptr;
    turns->hand_on(mac_);
}

DeviceTurns::DeviceTurns() : shards_(new Shard[kShards]) {}
DeviceTurns::~DeviceTurns() = default;

boost::asio::awaitable<DeviceTurn> DeviceTurns::take(std::uint64_t mac) {
    Shard& shard = shards_[shard_of(mac)];
    std::shared_ptr<redis::Waitable> waiter;
    {
        std::lock_guard lock(shard.mutex);
        auto [entry, first] = shard.waiting.try_emplace(mac);
        if (!first) {
            waiter = std::make_shared<redis::Waitable>();
            entry->second.push_back(waiter);
        }
    }
    if (!waiter) co_return DeviceTurn(this, mac);
    // A cancelled waiter is passed over by hand_on: it was never given the turn.
    const bool given = co_await waiter->wait();
    if (!given) co_return DeviceTurn();
    co_return DeviceTurn(this, mac);
}

void DeviceTurns::hand_on(std::uint64_t mac) {
    Shard& shard = shards_[shard_of(mac)];
    std::lock_guard lock(shard.mutex);
    auto entry = shard.waiting.find(mac);
    if (entry == shard.waiting.end()) return;
    auto& queue = entry->second;
    while (!queue.empty()) {
        auto next = std::move(queue.front());
        queue.pop_front();
        // fire wakes the waiter on its own executor, never inline under this lock.
        if (next->fire()) return;
    }
    shard.waiting.erase(entry);
}

std::size_t DeviceTurns::busy_devices() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
        std::lock_guard lock(shards_[i].mutex);
        count += shards_[i].waiting.size();
    }
    return count;
}

DeviceTurns& device_turns() {
    static auto* const turns = new DeviceTurns();
    return *turns;
}

}  // namespace quorvex::locator
